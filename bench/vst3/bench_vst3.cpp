// vst3-render: five minutes of 44.1 kHz stereo through the ZamCompX2 VST 3 effect (its
// default settings) in render mode, source -> host -> WAV writer, against ffmpeg running the
// LADSPA build of the same plug-in (also at its defaults) on the same file.
// vst3-block: the VST 3 host's own cost per 2048-frame block around our pass-through test
// effect, against the VST 2 host's cost for the same frames with the equivalent VST 2 test
// effect, measured alternately in the same run.
#include "../common/BenchUtil.h"
#include "../common/HostGraph.h"
#include "TALVST3Host.h"
#include "TALVSTHost.h"

using namespace qx;
using namespace qx::bench;

namespace {

constexpr const char* kCompressor = "/usr/lib/vst3/ZamCompX2.vst3";
constexpr const char* kLadspa = "/usr/lib/ladspa/ZamCompX2-ladspa.so";

int Render(const std::string& work) {
  return RenderAgainstLadspa<TALVST3Host>("vst3", work, kCompressor, std::string("ladspa=f=") + kLadspa + ":p=ZamCompX2");
}

int Block() {
  const double seconds = 60;
  const auto pcm = MakeMusic(44100, seconds);
  HostGraph<TALVST3Host> vst3(std::string(QX_PLUGIN_DIR) + "/qx3split.so");
  HostGraph<TALVSTHost> vst2(std::string(QX_PLUGIN_DIR) + "/qxgain.so");
  auto run = [&](auto& g) {
    return [&] {
      const auto t0 = Clock::now();
      PushPcm(g.out, pcm, 2048);
      return Seconds(t0);
    };
  };
  const auto t = BestOfAlternating(5, run(vst3), run(vst2));
  const double blocks = seconds * 44100 / 2048;
  std::printf("%.0f blocks of 2048 frames: VST 3 host %.3f s, VST 2 host %.3f s\n", blocks, t.ours, t.ref);
  std::printf("vst3-block: %.2f us per 2048-frame block; ratio %.2f vs the VST 2 host\n",
              t.ours / blocks * 1e6, t.Ratio());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "render";
  const std::string work = argc > 2 ? argv[2] : "/tmp";
  return what == "block" ? Block() : Render(work);
}
