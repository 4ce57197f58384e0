// Ogg Vorbis encoding: WAV -> Vorbis encoder (quality 0.1) -> Ogg writer, against
// oggenc -q 1 (the same base quality) on the same file.
#include "../common/BenchUtil.h"
#include "TALOggLogger.h"
#include "TALVorbisCompressor.h"
#include "TSLMainLoop.h"

using namespace qx;
using namespace qx::bench;

namespace {

Cost EncodeOurs(const std::vector<int16_t>& pcm, const std::string& ogg) {
  TSLMainLoop loop;
  TSLComponent owner;
  TOWSourcePin out(&owner, "out", TOWPinDataType::Audio, nullptr);
  TALVorbisCompressor encoder;
  TALOggLogger writer;
  Connect(out, encoder.InputPin());
  Connect(encoder.OutputPin(), writer.InputPin());
  writer.SetFileName(ogg);
  const double cpu0 = ProcessCpuSeconds();
  const auto t0 = Clock::now();
  PushPcm(out, pcm, 1024);  // capture-sized buffers
  return Cost{Seconds(t0), ProcessCpuSeconds() - cpu0};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string work = argc > 1 ? argv[1] : "/tmp";
  const double seconds = 300;
  const auto pcm = MakeMusic(44100, seconds);
  const std::string wav = work + "/music.wav";
  if (!WriteWav(wav, pcm, 44100)) return 1;
  const auto t = BestOfAlternating(
      4, [&] { Remove(work + "/ours.ogg"); return EncodeOurs(pcm, work + "/ours.ogg"); },
      [&] {
        Remove(work + "/ref.ogg");
        return TimeCommand("oggenc -Q -q 1 -o '" + work + "/ref.ogg' '" + wav + "'");
      });
  t.Print("ours", "oggenc -q 1");
  std::printf("ours: %.3f s (%.0f x real time); oggenc -q 1: %.3f s (reads the WAV file)\n", t.ours.wall,
              seconds / t.ours.wall, t.ref.wall);
  std::printf("ogg-encode: %.0f x real time; ratio %.2f vs oggenc -q 1\n", seconds / t.ours.wall,
              t.Ratio());
  return 0;
}
