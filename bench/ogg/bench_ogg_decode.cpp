// ogg-decode: Ogg Vorbis to WAV, whole processes on the same files (qualities 0.1 and 0.5):
// `quillmox-render FILE.ogg -o OUT.wav` (Ogg player -> Vorbis decoder -> WAV writer) against
// `oggdec`. Both decode with libvorbis: the outputs must have the same length and agree to
// 80 dB below the signal before a ratio is printed.
#include "../common/BenchUtil.h"

using namespace qx::bench;

int main(int argc, char** argv) {
  const std::string work = argc > 1 ? argv[1] : "/tmp";
  const double seconds = 300;
  const std::string wav = work + "/music.wav";
  if (!WriteWav(wav, MakeMusic(44100, seconds), 44100)) return 1;
  double worst = 1e9, oursTotal = 0;
  for (const char* q : {"1", "5"}) {  // oggenc's -q 1 and -q 5 are qualities 0.1 and 0.5
    const std::string ogg = work + "/music-q" + q + ".ogg";
    TimeCommand("oggenc -Q -q " + std::string(q) + " -o '" + ogg + "' '" + wav + "'");
    const std::string ours = std::string(QX_BIN_DIR) + "/quillmox-render '" + ogg + "' -o '" + work + "/ours.wav'";
    const std::string ref = "oggdec -Q -o '" + work + "/ref.wav' '" + ogg + "'";
    const auto t = BestOfAlternating(
        6, [&] { Remove(work + "/ours.wav"); return TimeCommand(ours); },
        [&] { Remove(work + "/ref.wav"); return TimeCommand(ref); });
    const double db = DifferenceDb(work + "/ours.wav", work + "/ref.wav");
    std::printf("quality 0.%s: outputs %.1f dB apart (below the signal)\n", q, db);
    if (db > -80) {
      std::fprintf(stderr, "ogg-decode: the outputs do not agree; no ratio\n");
      return 1;
    }
    t.Print("quillmox-render", "oggdec");
    worst = std::min(worst, t.Ratio());
    oursTotal += t.ours.wall;
  }
  std::printf("ogg-decode: %.0f x real time; ratio %.2f vs oggdec (the lower of the two qualities)\n",
              2 * seconds / oursTotal, worst);
  return 0;
}
