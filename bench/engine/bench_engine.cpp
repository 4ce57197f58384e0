// render-wav, render-wav48, render-mp3, render-wma, render-flac, render-ogg: quillmox-render of a
// five-minute file without effect into 44.1 kHz WAV, against ffmpeg decoding the
// same file to the same format, whole processes, same run; the outputs' lengths must agree.
// realtime-cpu: CPU time of the whole program per second of audio played to a null sink.
// realtime-underflows: underflows during ten minutes played to a null sink through an effect
// in its own process while the other core is kept busy.
// realtime-load: ten minutes of a sine played through a VST 2 effect in its own process to a
// null sink and recorded from its monitor at the same time, while three busy loops per core
// and a disk-heavy process run; once with real-time scheduling and once without (each in a
// fresh process of this program, so no thread keeps what the other run got). Then a VST 3
// effect loaded and closed 100 times under the same load: how many were ended as hung.
// record-integrity: quillmox-render --record of ten minutes from a 48 kHz sine source (the
// server converts it, and it sends seconds at once) with the other core busy: frames lost,
// the length's error, breaks in the sine, and the command's CPU per second recorded.
#include <signal.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../../tests/common/PulseServer.h"
#include "../../tests/common/WavFile.h"
#include "../common/BenchUtil.h"
#include "TALEffectProxy.h"
#include "TQxEngine.h"
#include "TSLMainLoop.h"
#include "TSLRealtime.h"

using namespace qx;
using namespace qx::bench;

namespace {

double CpuSeconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// render-float: five minutes of 32-bit float music peaking above full scale, to a float WAV,
// against ffmpeg writing pcm_f32le; the outputs' samples must be the same bits.
int RenderFloat(const std::string& work) {
  const double seconds = 300;
  const std::string wav = work + "/music.wav", in = work + "/music-f32.wav";
  if (!WriteWav(wav, MakeMusic(44100, seconds), 44100)) return 1;
  TimeCommand("ffmpeg -y -i '" + wav + "' -af volume=9dB -c:a pcm_f32le '" + in + "'");
  const std::string ours = std::string(QX_BIN_DIR) + "/quillmox-render '" + in + "' -o '" + work + "/ours.wav'";
  const std::string ref = "ffmpeg -y -i '" + in + "' -c:a pcm_f32le '" + work + "/ref.wav'";
  const auto t = MedianOfAlternating(
      5, [&] { Remove(work + "/ours.wav"); return TimeCommand(ours); },
      [&] { Remove(work + "/ref.wav"); return TimeCommand(ref); });
  const auto a = qx::testing::ParseWav(work + "/ours.wav"), b = qx::testing::ParseWav(work + "/ref.wav");
  if (!a.ok || !b.ok || a.blockAlign() != 8 || a.data != b.data) {
    std::fprintf(stderr, "render-float: the outputs are not the same float samples; no ratio\n");
    return 1;
  }
  float peak = 0;
  for (size_t i = 0; i + 4 <= a.data.size(); i += 4) {
    float v;
    std::memcpy(&v, &a.data[i], 4);
    peak = std::max(peak, std::fabs(v));
  }
  std::printf("outputs: %zu frames each, the same bits; peak %+.1f dBFS\n", a.frames(), 20 * std::log10(peak));
  std::printf("quillmox-render: %.3f s wall, %.3f s CPU; ffmpeg: %.3f s wall, %.3f s CPU (median of %d runs each)\n",
              t.ours.wall, t.ours.cpu, t.ref.wall, t.ref.cpu, t.rounds);
  std::printf("render-float: %.0f x real time; ratio %.2f vs ffmpeg (CPU ratio %.2f)\n", seconds / t.ours.wall, t.Ratio(),
              t.ref.cpu / t.ours.cpu);
  return 0;
}

int Render(const std::string& format, const std::string& work) {
  const double seconds = 300;
  const std::string wav = work + "/music.wav";
  // "wav48": a 48 kHz file, converted to the program's 44.1 kHz on the way (ffmpeg is asked for
  // the same output rate).
  const bool at48 = format == "wav48";
  if (!WriteWav(wav, MakeMusic(at48 ? 48000 : 44100, seconds), at48 ? 48000 : 44100)) return 1;
  std::string input = wav;
  if (format == "mp3") {
    input = work + "/music.mp3";
    TimeCommand("ffmpeg -y -i '" + wav + "' -c:a libmp3lame -b:a 192k '" + input + "'");
  } else if (format == "wma") {
    input = work + "/music.wma";
    TimeCommand("ffmpeg -y -i '" + wav + "' -c:a wmav2 -b:a 192k '" + input + "'");
  } else if (format == "flac") {
    input = work + "/music.flac";
    TimeCommand("ffmpeg -y -i '" + wav + "' -c:a flac '" + input + "'");
  } else if (format == "ogg") {
    input = work + "/music.ogg";
    TimeCommand("oggenc -Q -q 5 -o '" + input + "' '" + wav + "'");
  }
  const std::string ours = std::string(QX_BIN_DIR) + "/quillmox-render '" + input + "' -o '" + work + "/ours.wav'" +
                           (at48 ? " --rate 44100" : "");
  const std::string ref = "ffmpeg -y -i '" + input + "' -ar 44100 -c:a pcm_s16le '" + work + "/ref.wav'";
  const auto t = MedianOfAlternating(
      5, [&] { Remove(work + "/ours.wav"); return TimeCommand(ours); },
      [&] { Remove(work + "/ref.wav"); return TimeCommand(ref); });
  const auto a = qx::testing::ParseWav(work + "/ours.wav"), b = qx::testing::ParseWav(work + "/ref.wav");
  if (!a.ok || !b.ok || a.rate() != b.rate() || a.channels() != b.channels()) {
    std::fprintf(stderr, "render-%s: the outputs are not the same kind of WAV file; no ratio\n", format.c_str());
    return 1;
  }
  const double lengthError = std::fabs(double(a.frames()) - double(b.frames())) / a.rate();
  std::printf("outputs: %zu and %zu frames at %u Hz (%.3f s apart)\n", a.frames(), b.frames(), a.rate(), lengthError);
  if (lengthError > 0.1) {
    std::fprintf(stderr, "render-%s: the outputs differ in length; no ratio\n", format.c_str());
    return 1;
  }
  // A lossless input has one right answer: the two decoders must give the same samples.
  if ((format == "wav" || format == "flac") && a.data != b.data) {
    std::fprintf(stderr, "render-%s: the outputs are not the same samples; no ratio\n", format.c_str());
    return 1;
  }
  t.Print("quillmox-render", "ffmpeg");
  std::printf("render-%s: %.0f x real time; ratio %.2f vs ffmpeg (CPU ratio %.2f)\n", format.c_str(),
              seconds / t.ours.wall, t.Ratio(), t.CpuRatio());
  return 0;
}

// Plays `seconds` of music to the private server's null sink; returns the CPU seconds used.
double PlayToNullSink(double seconds, const std::string& work, uint64_t& underflows,
                      TALEffectProxy* effect = nullptr) {
  const std::string wav = work + "/play.wav";
  WriteWav(wav, MakeMusic(44100, seconds), 44100);
  TSLMainLoop loop;
  TQxEngine engine(false);
  engine.ALAudioOut.SetDeviceName("qx_null");
  engine.SetEffect(effect);
  bool ended = false;
  engine.ALDSAudioPlayer.OnStop = [&](TSLComponent*) { ended = true; };
  engine.ALDSAudioPlayer.SetFileName(wav);
  const double cpu0 = CpuSeconds();
  engine.ALDSAudioPlayer.Start();
  loop.RunUntil([&] { return ended; }, std::chrono::seconds(static_cast<int>(seconds) + 30));
  engine.ALAudioMixer.Stop();
  const double cpu = CpuSeconds() - cpu0;
  underflows = engine.ALAudioOut.Underflows();
  engine.SetEffect(nullptr);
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
  const char* env = std::getenv("QX_BENCH_SECONDS");  // shorter runs while trying it out
  const double seconds = env ? std::atof(env) : 600;
  uint64_t underflows = 0;
  // Through a real effect in its own process, as the program plays by default.
  TALEffectProxy effect;
  effect.SetRealTime(true);
  effect.SetFileName("/usr/lib/vst/lsp-plugins/compressor-stereo.so");
  if (!effect.Open()) {
    std::fprintf(stderr, "realtime-underflows: %s\n", effect.LoadError().c_str());
    return 1;
  }
  const auto t0 = Clock::now();
  const double cpu = PlayToNullSink(seconds, work, underflows, &effect);
  const double wall = Seconds(t0);
  kill(busy, SIGKILL);
  waitpid(busy, nullptr, 0);
  std::printf("%.0f s played through LSP Compressor Stereo in its own process, the other core busy\n", seconds);
  std::printf("program: %.2f s CPU, %.1f s wall; %llu blocks the effect answered late (played dry)\n", cpu, wall,
              static_cast<unsigned long long>(effect.LateBlocks()));
  std::printf("realtime-underflows: %llu underflows\n", static_cast<unsigned long long>(underflows));
  return 0;
}

// The machine made busy: three busy loops per core and one process writing and syncing 64 MB
// over and over. Ended by the destructor.
struct TLoad {
  std::vector<pid_t> pids;
  explicit TLoad(const std::string& work) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < 3 * cores; ++i) {
      const pid_t p = fork();
      if (p == 0) {
        volatile unsigned long spin = 0;
        for (;;) spin = spin + 1;
      }
      pids.push_back(p);
    }
    const pid_t disk = fork();
    if (disk == 0) {
      const std::string cmd = "while :; do dd if=/dev/zero of='" + work + "/disk' bs=1M count=64 conv=fsync " +
                              "status=none; rm -f '" + work + "/disk'; done";
      execl("/bin/sh", "sh", "-c", cmd.c_str(), nullptr);
      _exit(127);
    }
    pids.push_back(disk);
  }
  ~TLoad() {
    for (const pid_t p : pids) kill(p, SIGKILL);
    for (const pid_t p : pids) waitpid(p, nullptr, 0);
  }
};

// Frames of the recorded tone that break its sine (a gap, a repeat, a glitch), from its first
// loud frame to its last, the first and last 0.2 s left out (the effect settles there).
size_t ToneBreaks(const qx::testing::WavFile& w, double freq) {
  size_t first = 0, last = w.frames();
  while (first < last && std::abs(w.s16(first, 0)) < 4096) ++first;
  while (last > first && std::abs(w.s16(last - 1, 0)) < 4096) --last;
  const size_t edge = w.rate() / 5;
  if (last - first < 3 * edge) return last - first;
  const double c = 2 * std::cos(2 * M_PI * freq / w.rate());
  size_t breaks = 0;
  for (size_t f = first + edge; f + 1 < last - edge; ++f) {
    const double x0 = w.s16(f - 1, 0), x1 = w.s16(f, 0), x2 = w.s16(f + 1, 0);
    if (std::abs(x2 - c * x1 + x0) > 0.02 * 16384 + 3) ++breaks;
  }
  return breaks;
}

// One run of realtime-load's playing and recording, in this process; prints one line
// "counts: U L C B" (underflows, late blocks, capture frames lost, breaks).
int RealtimeLoadRun(const std::string& work, bool realtime) {
  TSLRealtime::SetAllowed(realtime);
  const char* env = std::getenv("QX_BENCH_SECONDS");  // shorter runs while trying it out
  const double seconds = env ? std::atof(env) : 600;
  const std::string tone = work + "/tone.wav", rec = work + "/rec.wav";
  {
    std::vector<int16_t> pcm(static_cast<size_t>(seconds * 44100) * 2);
    for (size_t f = 0; f < pcm.size() / 2; ++f) {
      pcm[2 * f] = pcm[2 * f + 1] = static_cast<int16_t>(std::lrint(16384 * std::sin(2 * M_PI * 1000 * f / 44100.0)));
    }
    WriteWav(tone, pcm, 44100);
  }
  TALEffectProxy effect;
  effect.SetRealTime(true);
  effect.SetFileName("/usr/lib/vst/lsp-plugins/compressor-stereo.so");
  if (!effect.Open()) {
    std::fprintf(stderr, "realtime-load: %s\n", effect.LoadError().c_str());
    return 1;
  }
  TSLMainLoop loop;
  TQxEngine engine(false);
  engine.ALAudioOut.SetDeviceName("qx_null");
  engine.ALAudioIn.SetDeviceName("qx_monitor");
  engine.ALWaveLogger.SetFileName(rec);
  engine.ALWaveLogger.SetEnabled(true);
  engine.SetEffect(&effect);
  engine.ALAudioIn.SetEnabled(true);
  bool ended = false;
  engine.ALDSAudioPlayer.OnStop = [&](TSLComponent*) { ended = true; };
  engine.ALDSAudioPlayer.SetFileName(tone);
  engine.ALDSAudioPlayer.Start();
  loop.RunUntil([&] { return ended; }, std::chrono::seconds(static_cast<int>(seconds) + 60));
  engine.ALAudioMixer.Stop();
  loop.RunUntil([] { return false; }, std::chrono::milliseconds(500));
  engine.ALAudioIn.SetEnabled(false);
  loop.RunUntil([&] { return !engine.ALAudioRecMixer.Running(); }, std::chrono::seconds(10));
  const uint64_t underflows = engine.ALAudioOut.Underflows(), lost = engine.ALAudioIn.LostFrames();
  engine.SetEffect(nullptr);
  const auto w = qx::testing::ParseWav(rec);
  if (!w.ok) {
    std::fprintf(stderr, "realtime-load: no readable recording\n");
    return 1;
  }
  std::printf("scheduling: %s\n", TSLRealtime::Describe().c_str());
  std::printf("counts: %llu %llu %llu %zu\n", static_cast<unsigned long long>(underflows),
              static_cast<unsigned long long>(effect.LateBlocks()), static_cast<unsigned long long>(lost),
              ToneBreaks(w, 1000));
  return 0;
}

int RealtimeLoad(const std::string& self, const std::string& work) {
  qx::testing::PulseServer server;
  if (!server.Ok()) {
    std::fprintf(stderr, "realtime-load: the private sound server did not start\n");
    return 1;
  }
  TLoad load(work);
  std::string summary;
  for (const bool realtime : {true, false}) {
    const std::string out = work + "/run.txt";
    const auto t0 = Clock::now();
    const int rc = std::system(("'" + self + "' realtime-load-run '" + work + "' " + (realtime ? "on" : "off") +
                                " >'" + out + "' 2>&1").c_str());
    std::ifstream f(out);
    const std::string said((std::istreambuf_iterator<char>(f)), {});
    std::printf("%s run (%.0f s wall):\n%s", realtime ? "real-time" : "--no-realtime", Seconds(t0), said.c_str());
    unsigned long long u = 0, l = 0, c = 0, b = 0;
    const size_t at = said.find("counts: ");
    if (rc != 0 || at == std::string::npos ||
        std::sscanf(said.c_str() + at, "counts: %llu %llu %llu %llu", &u, &l, &c, &b) != 4) {
      std::fprintf(stderr, "realtime-load: the %s run failed\n", realtime ? "real-time" : "--no-realtime");
      return 1;
    }
    char line[200];
    std::snprintf(line, sizeof line, "%s %llu underflows, %llu late blocks, %llu capture frames lost, %llu breaks",
                  realtime ? "real-time:" : "; --no-realtime:", u, l, c, b);
    summary += line;
  }
  // A healthy VST 3 effect loaded and closed under the same load: none may be taken for hung.
  const std::string vst3 = "/usr/lib/vst3/ZamCompX2.vst3";
  int hung = 0, failed = 0;
  const auto t0 = Clock::now();
  for (int i = 0; i < 100; ++i) {
    TALEffectProxy effect;
    effect.SetFileName(vst3);
    if (!effect.Open()) {
      ++failed;
      if (effect.LoadError().find("did not answer") != std::string::npos) ++hung;
      std::printf("load %d: %s\n", i + 1, effect.LoadError().c_str());
    }
    effect.Close();
  }
  std::printf("100 loads of %s under load: %.1f s, %d failed\n", vst3.c_str(), Seconds(t0), failed);
  std::printf("realtime-load: %s; %d of 100 VST 3 loads ended as hung\n", summary.c_str(), hung);
  return 0;
}

int RecordIntegrity(const std::string& work) {
  qx::testing::PulseServer server;
  if (!server.Ok()) {
    std::fprintf(stderr, "record-integrity: the private sound server did not start\n");
    return 1;
  }
  const char* env = std::getenv("QX_BENCH_SECONDS");  // shorter runs while trying it out
  const double seconds = env ? std::atof(env) : 600;
  const pid_t busy = fork();
  if (busy == 0) {
    volatile unsigned long spin = 0;
    for (;;) spin = spin + 1;
  }
  const std::string out = work + "/record.wav", log = work + "/record.log";
  rusage before{}, after{};
  getrusage(RUSAGE_CHILDREN, &before);
  const auto t0 = Clock::now();
  const int rc = std::system((std::string(QX_BIN_DIR) + "/quillmox-render --record " + std::to_string(seconds) +
                              " --device qx_sine48 -o '" + out + "' >'" + log + "' 2>&1").c_str());
  const double wall = Seconds(t0);
  getrusage(RUSAGE_CHILDREN, &after);
  kill(busy, SIGKILL);
  waitpid(busy, nullptr, 0);
  const auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  const double cpu = secs(after.ru_utime) - secs(before.ru_utime) + secs(after.ru_stime) - secs(before.ru_stime);
  const auto wav = qx::testing::ParseWav(out);
  if (!wav.ok) {
    std::fprintf(stderr, "record-integrity: no readable recording\n");
    return 1;
  }
  const auto want = static_cast<int64_t>(std::llround(seconds * wav.rate()));
  const int64_t got = static_cast<int64_t>(wav.frames());
  // What the command reports as lost ("... (N frames the program could not take ...").
  unsigned long long reported = 0;
  if (std::FILE* f = std::fopen(log.c_str(), "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
      if (const char* at = std::strstr(line, "lost while recording (")) reported = std::strtoull(at + 22, nullptr, 10);
    }
    std::fclose(f);
  }
  const size_t breaks = qx::testing::SineBreaks(wav, 441);
  std::printf("%.0f s recorded from a 48 kHz sine source with the other core busy (exit status %d)\n", seconds,
              WIFEXITED(rc) ? WEXITSTATUS(rc) : -1);
  std::printf("length: %lld frames, asked %lld (error %lld frames); breaks in the sine: %zu\n",
              static_cast<long long>(got), static_cast<long long>(want), static_cast<long long>(got - want), breaks);
  std::printf("quillmox-render: %.2f s CPU (user + system), %.1f s wall; %.2f ms CPU per second recorded\n", cpu,
              wall, 1000 * cpu / seconds);
  std::printf("record-integrity: %llu frames lost\n", reported + static_cast<unsigned long long>(std::max<int64_t>(0, want - got)));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  const std::string work = argc > 2 ? argv[2] : "/tmp";
  if (what == "render-float") return RenderFloat(work);
  if (what.rfind("render-", 0) == 0) return Render(what.substr(7), work);
  if (what == "realtime-cpu") return RealtimeCpu(work);
  if (what == "realtime-underflows") return RealtimeUnderflows(work);
  if (what == "record-integrity") return RecordIntegrity(work);
  if (what == "realtime-load") return RealtimeLoad(std::filesystem::read_symlink("/proc/self/exe").string(), work);
  if (what == "realtime-load-run") return RealtimeLoadRun(work, argc > 3 && std::string(argv[3]) == "on");
  std::fprintf(stderr, "bench_engine: unknown benchmark %s\n", what.c_str());
  return 2;
}
