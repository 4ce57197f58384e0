// clap-render: five minutes of 44.1 kHz stereo through ZamCompX2, its CLAP build against its
// VST 3 build, each in its own process with the same settings, whole quillmox-render runs; the
// outputs are checked to agree before the times count.
#include "../common/BenchUtil.h"

using namespace qx::bench;

int main(int argc, char** argv) {
  const std::string work = argc > 1 ? argv[1] : "/tmp";
  const double seconds = 300;
  const std::string wav = work + "/music.wav";
  if (!WriteWav(wav, MakeMusic(44100, seconds), 44100)) return 1;
  const std::string render = std::string(QX_BIN_DIR) + "/quillmox-render --set Threshold=-18 --set Ratio=6 ";
  auto command = [&](const std::string& effect, const std::string& out) {
    return render + "--effect '" + effect + "' '" + wav + "' -o '" + work + "/" + out + "'";
  };
  const std::string clap = command("/usr/lib/clap/ZamCompX2.clap", "clap.wav");
  const std::string vst3 = command("/usr/lib/vst3/ZamCompX2.vst3", "vst3.wav");
  const auto t = BestOfAlternating(
      4, [&] { Remove(work + "/clap.wav"); return TimeCommand(clap); },
      [&] { Remove(work + "/vst3.wav"); return TimeCommand(vst3); });
  const double db = DifferenceDb(work + "/clap.wav", work + "/vst3.wav");
  std::printf("outputs: CLAP vs VST 3 build %.1f dB (below the signal)\n", db);
  if (db > -90) {
    std::fprintf(stderr, "clap-render: the outputs do not agree; no ratio\n");
    return 1;
  }
  t.Print("quillmox-render, CLAP build", "VST 3 build");
  std::printf("clap-render: %.0f x real time; ratio %.2f vs the VST 3 build\n", seconds / t.ours.wall, t.Ratio());
  return 0;
}
