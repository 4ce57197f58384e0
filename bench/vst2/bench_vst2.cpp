// vst2-render: five minutes of 44.1 kHz stereo through LSP Compressor Stereo (threshold
// -12 dB, ratio 4:1, attack 20 ms, release 100 ms: the VST build's defaults) in render mode,
// source -> host -> WAV writer, against ffmpeg running the LADSPA build of the same plug-in
// with those settings on the same file.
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
  return RenderAgainstLadspa<TALVSTHost>(
      "vst2", work, kCompressor,
      std::string("ladspa=f=") + kLadspa +
          ":p=http\\\\\\\\://lsp-plug.in/plugins/ladspa/compressor_stereo:c=c17=0.251189|c18=20|c20=100|c21=4");
}

int Block() {
  const double seconds = 60;
  const auto pcm = MakeMusic(44100, seconds);
  HostGraph<TALVSTHost> g(std::string(QX_PLUGIN_DIR) + "/qxgain.so");
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = Clock::now();
    PushPcm(g.out, pcm, 1024);
    best = std::min(best, Seconds(t0));
  }
  const double blocks = seconds * 44100 / 1024;
  std::printf("%.0f blocks of 1024 frames in %.3f s, pass-through effect\n", blocks, best);
  std::printf("vst2-block: %.2f us per block\n", best / blocks * 1e6);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "render";
  const std::string work = argc > 2 ? argv[2] : "/tmp";
  return what == "block" ? Block() : Render(work);
}
