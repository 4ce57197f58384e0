// vst3-render: five minutes of 44.1 kHz stereo through the ZamCompX2 VST 3 effect (its
// default settings), quillmox-render against ffmpeg running the LADSPA build of the same
// plug-in (also at its defaults) on the same file, whole processes.
// vst3-block: the VST 3 host's own cost per 1024-frame block around our pass-through test
// effect, against the VST 2 host's cost for the same blocks (its fixed size) with the
// equivalent VST 2 test effect, measured alternately in the same run.
// effect-ipc: the round trip of one block through an effect process (pass-through VST 3 test
// effect) at 64, 256 and 2048 frames, median and 99th percentile, beside the in-process
// host's cost for the same blocks.
#include "../common/BenchUtil.h"
#include "../common/HostGraph.h"
#include <algorithm>
#include <cstring>
#include <filesystem>

#include "TALEffectProxy.h"
#include "TALVST3Host.h"
#include "TALVSTHost.h"

using namespace qx;
using namespace qx::bench;

namespace {

constexpr const char* kCompressor = "/usr/lib/vst3/ZamCompX2.vst3";
constexpr const char* kLadspa = "/usr/lib/ladspa/ZamCompX2-ladspa.so";

int Render(const std::string& work) {
  return RenderAgainstLadspa("vst3", work, kCompressor, std::string("ladspa=f=") + kLadspa + ":p=ZamCompX2");
}

int Block() {
  const double seconds = 60;
  const auto pcm = MakeMusic(44100, seconds);
  HostGraph<TALVST3Host> vst3(std::string(QX_PLUGIN_DIR) + "/qx3split.so", 1024);
  HostGraph<TALVSTHost> vst2(std::string(QX_PLUGIN_DIR) + "/qxgain.so");
  auto run = [&](auto& g) {
    return [&] { return Measure([&] { PushPcm(g.out, pcm, 1024); }); };
  };
  const auto t = BestOfAlternating(5, run(vst3), run(vst2));
  const double blocks = seconds * 44100 / 1024;
  t.Print("VST 3 host", "VST 2 host");
  std::printf("vst3-block: %.2f us per 1024-frame block; ratio %.2f vs the VST 2 host\n",
              t.ours.wall / blocks * 1e6, t.Ratio());
  return 0;
}

// Per-block times of `blocks` blocks of `frames` frames pushed one at a time (each one is one
// processing step of the host), in microseconds, sorted.
template <class Host>
std::vector<double> BlockTimes(HostGraph<Host>& g, const std::vector<int16_t>& pcm, size_t frames, size_t blocks) {
  const TALWaveFormatExtensible format(44100, 2, 16, 3);
  auto buffer = IALAudioBuffer::Create(format, frames);
  TOWStartWaveOperation start(format);
  g.out.Notify(start);
  std::vector<double> us;
  us.reserve(blocks);
  for (size_t b = 0; b < blocks; ++b) {
    const size_t pos = (b * frames) % (pcm.size() / 2 - frames);
    std::memcpy(buffer->Write(), pcm.data() + 2 * pos, frames * 4);
    const auto t0 = Clock::now();
    g.out.SubmitBuffer(buffer);
    us.push_back(Seconds(t0) * 1e6);
  }
  g.out.Stop();
  std::sort(us.begin(), us.end());
  return us;
}

int EffectIpc(const std::string& work) {
  const auto pcm = MakeMusic(44100, 30);
  // A bundle around the test module: the effect process tells VST 3 from VST 2 by the name.
  const std::string plugin = work + "/Gain.vst3";
  std::filesystem::create_directories(plugin + "/Contents/x86_64-linux");
  std::filesystem::copy_file(std::string(QX_PLUGIN_DIR) + "/qx3split.so", plugin + "/Contents/x86_64-linux/Gain.so",
                             std::filesystem::copy_options::overwrite_existing);
  double p99At2048 = 0;
  for (const size_t frames : {64u, 256u, 2048u}) {
    const size_t blocks = 20000;
    HostGraph<TALEffectProxy> own(plugin, static_cast<uint32_t>(frames), [](TALEffectProxy& p) { p.SetRealTime(true); });
    HostGraph<TALVST3Host> inside(plugin, static_cast<uint32_t>(frames));
    BlockTimes(own, pcm, frames, 200);  // warm both up
    BlockTimes(inside, pcm, frames, 200);
    std::vector<double> a, b;
    const Cost ca = Measure([&] { a = BlockTimes(own, pcm, frames, blocks); });
    const Cost cb = Measure([&] { b = BlockTimes(inside, pcm, frames, blocks); });
    const auto pct = [](const std::vector<double>& v, double p) { return v[static_cast<size_t>(p * double(v.size() - 1))]; };
    std::printf("%4zu frames: own process median %.1f us, p99 %.1f us; in process median %.1f us, p99 %.1f us "
                "(%zu blocks; CPU of this process %.3f s vs %.3f s)\n",
                frames, pct(a, 0.5), pct(a, 0.99), pct(b, 0.5), pct(b, 0.99), blocks, ca.cpu, cb.cpu);
    if (frames == 2048) p99At2048 = pct(a, 0.99);
  }
  std::printf("effect-ipc: %.1f us per 2048-frame block round trip at the 99th percentile (target under 100)\n",
              p99At2048);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "render";
  const std::string work = argc > 2 ? argv[2] : "/tmp";
  if (what == "effect-ipc") return EffectIpc(work);
  return what == "block" ? Block() : Render(work);
}
