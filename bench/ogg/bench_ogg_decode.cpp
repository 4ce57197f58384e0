// Ogg Vorbis decoding in render mode: Ogg player -> Vorbis decoder -> WAV writer, pulled as
// fast as the sink takes, against oggdec on the same files (qualities 0.1 and 0.5).
#include "../common/BenchUtil.h"
#include "TALOggPlayer.h"
#include "TALRenderPuller.h"
#include "TALVorbisDecompressor.h"
#include "TALWaveLogger.h"
#include "TSLMainLoop.h"

using namespace qx;
using namespace qx::bench;

namespace {

Cost DecodeOurs(const std::string& ogg, const std::string& wav) {
  TSLMainLoop loop;
  TALOggPlayer player;
  player.SetEnabled(false);
  player.SetBufferSize(2048);
  TALVorbisDecompressor decoder;
  decoder.AudioFormat().SetSampleRate(44100);
  decoder.AudioFormat().SetBufferSize(4096);
  decoder.SetMasterPumping({false, 10});
  TALWaveLogger writer;
  TALRenderPuller puller;
  Connect(player.OutputPin(), decoder.InputPin());
  Connect(decoder.OutputPin(), writer.InputPin());
  Connect(decoder.OutputPin(), puller.InputPin());
  writer.SetFileName(wav);
  writer.SetEnabled(true);

  const double cpu0 = ProcessCpuSeconds();
  const auto t0 = Clock::now();
  player.SetFileName(ogg);
  player.Start();
  puller.PullAll();
  loop.RunUntil([&] { return puller.Stopped(); }, std::chrono::seconds(10));
  const Cost s{Seconds(t0), ProcessCpuSeconds() - cpu0};
  if (!puller.Stopped()) {
    std::fprintf(stderr, "ogg-decode: the stream did not end\n");
    std::exit(1);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string work = argc > 1 ? argv[1] : "/tmp";
  const double seconds = 300;
  const std::string wav = work + "/music.wav";
  if (!WriteWav(wav, MakeMusic(44100, seconds), 44100)) return 1;
  double worst = 1e9, oursTotal = 0;
  for (const char* q : {"1", "5"}) {  // oggenc's -q 1 and -q 5 are qualities 0.1 and 0.5
    const std::string ogg = work + "/music-q" + q + ".ogg";
    TimeCommand("oggenc -Q -q " + std::string(q) + " -o '" + ogg + "' '" + wav + "'");
    const auto t = BestOfAlternating(
        6, [&] { Remove(work + "/ours.wav"); return DecodeOurs(ogg, work + "/ours.wav"); },
        [&] {
          Remove(work + "/ref.wav");
          return TimeCommand("oggdec -Q -o '" + work + "/ref.wav' '" + ogg + "'");
        });
    t.Print("ours", "oggdec");
    std::printf("quality 0.%s: ours %.3f s (%.0f x real time), oggdec %.3f s, ratio %.2f\n", q,
                t.ours.wall, seconds / t.ours.wall, t.ref.wall, t.Ratio());
    worst = std::min(worst, t.Ratio());
    oursTotal += t.ours.wall;
  }
  std::printf("ogg-decode: %.0f x real time; ratio %.2f vs oggdec\n", 2 * seconds / oursTotal,
              worst);
  return 0;
}
