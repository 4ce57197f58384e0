// lv2-render: five minutes of 44.1 kHz stereo through LSP Compressor Stereo's LV2 build at its
// defaults, quillmox-render (named by its URI; in its own process and in process) against
// ffmpeg's own LV2 filter running the same plug-in on the same file, whole processes.
#include "../common/BenchUtil.h"
#include "../common/HostGraph.h"

using namespace qx::bench;

int main(int argc, char** argv) {
  const std::string work = argc > 1 ? argv[1] : "/tmp";
  // The filter's own escaping of the URI's colons, through the shell's double quotes.
  return RenderAgainstLadspa("lv2", work, "http://lsp-plug.in/plugins/lv2/compressor_stereo",
                             "lv2=p=http\\\\\\\\://lsp-plug.in/plugins/lv2/compressor_stereo", "ffmpeg + its LV2 filter");
}
