// render-wav, render-mp3, render-wma, render-ogg: quillmox-render of a five-minute file
// without effect into WAV, against ffmpeg decoding the same file to WAV, same run.
// realtime-cpu: CPU time of the whole program per second of audio played to a null sink.
// realtime-underflows: underflows during ten minutes played to a null sink while the other
// core is kept busy.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../../tests/common/PulseServer.h"
#include "../common/BenchUtil.h"
#include "TQxEngine.h"
#include "TSLMainLoop.h"

using namespace qx;
using namespace qx::bench;

namespace {

double CpuSeconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

int Render(const std::string& format, const std::string& work) {
  const double seconds = 300;
  const std::string wav = work + "/music.wav";
  if (!WriteWav(wav, MakeMusic(44100, seconds), 44100)) return 1;
  std::string input = wav;
  if (format == "mp3") {
    input = work + "/music.mp3";
    TimeCommand("ffmpeg -y -i '" + wav + "' -c:a libmp3lame -b:a 192k '" + input + "'");
  } else if (format == "wma") {
    input = work + "/music.wma";
    TimeCommand("ffmpeg -y -i '" + wav + "' -c:a wmav2 -b:a 192k '" + input + "'");
  } else if (format == "ogg") {
    input = work + "/music.ogg";
    TimeCommand("oggenc -Q -q 5 -o '" + input + "' '" + wav + "'");
  }
  const std::string ours = std::string(QX_BIN_DIR) + "/quillmox-render '" + input + "' -o '" + work + "/ours.wav'";
  const std::string ref = "ffmpeg -y -i '" + input + "' -c:a pcm_s16le '" + work + "/ref.wav'";
  const auto t = BestOfAlternating(
      4, [&] { Remove(work + "/ours.wav"); return TimeCommand(ours); },
      [&] { Remove(work + "/ref.wav"); return TimeCommand(ref); });
  std::printf("quillmox-render %.3f s, ffmpeg %.3f s (5 min of %s to WAV)\n", t.ours, t.ref, format.c_str());
  std::printf("render-%s: %.0f x real time; ratio %.2f vs ffmpeg\n", format.c_str(), seconds / t.ours,
              t.Ratio());
  return 0;
}

// Plays `seconds` of music to the private server's null sink; returns the CPU seconds used.
double PlayToNullSink(double seconds, const std::string& work, uint64_t& underflows) {
  const std::string wav = work + "/play.wav";
  WriteWav(wav, MakeMusic(44100, seconds), 44100);
  TSLMainLoop loop;
  TQxEngine engine(false);
  engine.ALAudioOut.SetDeviceName("qx_null");
  bool ended = false;
  engine.ALDSAudioPlayer.OnStop = [&](TSLComponent*) { ended = true; };
  engine.ALDSAudioPlayer.SetFileName(wav);
  const double cpu0 = CpuSeconds();
  engine.ALDSAudioPlayer.Start();
  loop.RunUntil([&] { return ended; }, std::chrono::seconds(static_cast<int>(seconds) + 30));
  engine.ALAudioMixer.Stop();
  const double cpu = CpuSeconds() - cpu0;
  underflows = engine.ALAudioOut.Underflows();
  return cpu;
}

int RealtimeCpu(const std::string& work) {
  qx::testing::PulseServer server;
  if (!server.Ok()) {
    std::fprintf(stderr, "realtime-cpu: the private sound server did not start\n");
    return 1;
  }
  const double seconds = 60;
  uint64_t underflows = 0;
  const double cpu = PlayToNullSink(seconds, work, underflows);
  std::printf("%.0f s played: %.3f s of CPU, %llu underflows\n", seconds, cpu, static_cast<unsigned long long>(underflows));
  std::printf("realtime-cpu: %.2f %% of one core\n", 100 * cpu / seconds);
  return 0;
}

int RealtimeUnderflows(const std::string& work) {
  qx::testing::PulseServer server;
  if (!server.Ok()) {
    std::fprintf(stderr, "realtime-underflows: the private sound server did not start\n");
    return 1;
  }
  // The other core is kept busy for the whole run.
  const pid_t busy = fork();
  if (busy == 0) {
    volatile unsigned long spin = 0;
    for (;;) spin = spin + 1;
  }
  const double seconds = 600;
  uint64_t underflows = 0;
  PlayToNullSink(seconds, work, underflows);
  kill(busy, SIGKILL);
  waitpid(busy, nullptr, 0);
  std::printf("%.0f s played with the other core busy\n", seconds);
  std::printf("realtime-underflows: %llu underflows\n", static_cast<unsigned long long>(underflows));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  const std::string work = argc > 2 ? argv[2] : "/tmp";
  if (what.rfind("render-", 0) == 0) return Render(what.substr(7), work);
  if (what == "realtime-cpu") return RealtimeCpu(work);
  if (what == "realtime-underflows") return RealtimeUnderflows(work);
  std::fprintf(stderr, "bench_engine: unknown benchmark %s\n", what.c_str());
  return 2;
}
