// ogg-encode: WAV to Ogg Vorbis at quality 0.1, whole processes on the same file:
// `quillmox-render FILE.wav -o OUT.ogg` (WAV player -> Vorbis encoder -> Ogg writer) against
// `oggenc -q 1` (the same base quality). Both outputs are decoded with oggdec and must be as
// long as the input before a ratio is printed.
#include "../common/BenchUtil.h"

using namespace qx::bench;

int main(int argc, char** argv) {
  const std::string work = argc > 1 ? argv[1] : "/tmp";
  const double seconds = 300;
  const std::string wav = work + "/music.wav";
  if (!WriteWav(wav, MakeMusic(44100, seconds), 44100)) return 1;
  const std::string ours = std::string(QX_BIN_DIR) + "/quillmox-render '" + wav + "' -o '" + work + "/ours.ogg'";
  const std::string ref = "oggenc -Q -q 1 -o '" + work + "/ref.ogg' '" + wav + "'";
  const auto t = BestOfAlternating(
      4, [&] { Remove(work + "/ours.ogg"); return TimeCommand(ours); },
      [&] { Remove(work + "/ref.ogg"); return TimeCommand(ref); });
  for (const char* side : {"ours", "ref"}) {
    TimeCommand("oggdec -Q -o '" + work + "/" + side + ".wav' '" + work + "/" + side + ".ogg'");
    const auto w = qx::testing::ParseWav(work + "/" + side + ".wav");
    const auto frames = static_cast<size_t>(seconds * 44100);
    std::printf("%s: %zu frames decoded back\n", side, w.ok ? w.frames() : 0);
    if (!w.ok || w.frames() != frames) {
      std::fprintf(stderr, "ogg-encode: %s does not decode to the input's length; no ratio\n", side);
      return 1;
    }
  }
  t.Print("quillmox-render", "oggenc -q 1");
  std::printf("ogg-encode: %.0f x real time; ratio %.2f vs oggenc -q 1\n", seconds / t.ours.wall, t.Ratio());
  return 0;
}
