// vst2-render: five minutes of 44.1 kHz stereo through LSP Compressor Stereo (threshold
// -12 dB, ratio 4:1, attack 20 ms, release 100 ms, reactivity 10 ms: the VST build's defaults),
// quillmox-render
// against ffmpeg running the LADSPA build of the same plug-in with those settings on the same
// file, whole processes.
// vst2-block: the host's own cost per 1024-frame block around a pass-through test effect.
#include <cstring>

#include "../common/BenchUtil.h"
#include "../common/HostGraph.h"
#include "TALVSTHost.h"

using namespace qx;
using namespace qx::bench;

namespace {

constexpr const char* kCompressor = "/usr/lib/vst/lsp-plugins/compressor-stereo.so";
constexpr const char* kLadspa = "/usr/lib/ladspa/lsp-plugins-ladspa-1.2.5.so";

int Render(const std::string& work) {
  return RenderAgainstLadspa(
      "vst2", work, kCompressor,
      std::string("ladspa=f=") + kLadspa +
          ":p=http\\\\\\\\://lsp-plug.in/plugins/ladspa/compressor_stereo:c=c10=10|c17=0.251189|c18=20|c20=100|c21=4");
}

int Block() {
  const double seconds = 60;
  const auto pcm = MakeMusic(44100, seconds);
  HostGraph<TALVSTHost> g(std::string(QX_PLUGIN_DIR) + "/qxgain.so");
  Cost best;
  for (int i = 0; i < 5; ++i) {
    const Cost c = Measure([&] { PushPcm(g.out, pcm, 1024); });
    if (c.wall < best.wall) best = c;
  }
  const double blocks = seconds * 44100 / 1024;
  std::printf("%.0f blocks of 1024 frames, pass-through effect: %.3f s wall, %.3f s CPU (best of 5)\n", blocks,
              best.wall, best.cpu);
  std::printf("vst2-block: %.2f us per block (the host alone, no reference)\n", best.wall / blocks * 1e6);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "render";
  const std::string work = argc > 2 ? argv[2] : "/tmp";
  return what == "block" ? Block() : Render(work);
}
