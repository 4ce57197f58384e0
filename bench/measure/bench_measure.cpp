// measure: quillmox-render --measure on a typical plug-in (ZamEQ2, its VST 3 build, in its own
// process) at 48 kHz: the full set (response, harmonics at -6 dBFS, dynamics, latency, noise),
// and the response alone; whole commands, wall and CPU time, best of 3. The targets: the full
// set under 15 s, the response under 2 s. There is no other tool to hold it to: the figure is
// ours alone.
#include "../common/BenchUtil.h"

using namespace qx::bench;

int main(int argc, char** argv) {
  const std::string work = argc > 1 ? argv[1] : "/tmp";
  const std::string base = std::string(QX_BIN_DIR) + "/quillmox-render --effect /usr/lib/vst3/ZamEQ2.vst3 --set 'Boost/Cut 1=6' --rate 48000";
  auto best = [&](const std::string& what) {
    Cost b{1e9, 0};
    for (int r = 0; r < 3; ++r) {
      const Cost c = TimeCommand(base + " --measure " + what + " --report '" + work + "/report.json'");
      if (c.wall < b.wall) b = c;
    }
    return b;
  };
  const Cost all = best("response,harmonics,dynamics,latency,noise");
  const Cost response = best("response");
  std::printf("full set: %.3f s wall, %.3f s CPU; response alone: %.3f s wall, %.3f s CPU (best of 3 each)\n", all.wall,
              all.cpu, response.wall, response.cpu);
  const bool met = all.wall < 15 && response.wall < 2;
  std::printf("measure: %.2f s full set, %.2f s response (targets 15 s and 2 s: %s)\n", all.wall, response.wall,
              met ? "met" : "NOT met");
  return met ? 0 : 1;
}
