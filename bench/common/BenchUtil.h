#pragma once
// Shared by the benchmarks: deterministic material, timing and reference commands.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

extern char** environ;

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../../tests/common/WavFile.h"
#include "IALAudioBuffer.h"
#include "TOWPin.h"

namespace qx::bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Music-like stereo 16-bit material: a chord with a slow sweep, an envelope and some
// noise, different per channel, from a fixed seed.
inline std::vector<int16_t> MakeMusic(uint32_t rate, double seconds) {
  const auto frames = static_cast<size_t>(seconds * rate);
  std::vector<int16_t> pcm(frames * 2);
  uint32_t seed = 12345;
  for (size_t f = 0; f < frames; ++f) {
    const double t = double(f) / rate;
    seed = seed * 1664525u + 1013904223u;
    const double noise = (double(seed >> 8) / double(1 << 24) - 0.5) * 0.02;
    const double env = 0.6 + 0.4 * std::sin(2 * M_PI * 0.5 * t);
    const double sweep = std::sin(2 * M_PI * (200 + 50 * std::sin(0.1 * t)) * t);
    const double l = env * (0.25 * std::sin(2 * M_PI * 440 * t) + 0.1 * std::sin(2 * M_PI * 554.4 * t)) +
                     0.15 * sweep + noise;
    const double r = env * (0.25 * std::sin(2 * M_PI * 659.3 * t) + 0.1 * std::sin(2 * M_PI * 1234.5 * t)) +
                     0.15 * sweep - noise;
    pcm[2 * f] = static_cast<int16_t>(std::lround(l * 32767));
    pcm[2 * f + 1] = static_cast<int16_t>(std::lround(r * 32767));
  }
  return pcm;
}

inline void Put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
}

// A plain 44-byte-header stereo 16-bit WAV file.
inline bool WriteWav(const std::string& path, const std::vector<int16_t>& pcm, uint32_t rate) {
  const auto bytes = static_cast<uint32_t>(pcm.size() * 2);
  std::string h = "RIFF";
  Put32(h, 36 + bytes);
  h += "WAVEfmt ";
  Put32(h, 16);
  h += std::string("\x01\x00\x02\x00", 4);
  Put32(h, rate);
  Put32(h, rate * 4);
  h += std::string("\x04\x00\x10\x00", 4);
  h += "data";
  Put32(h, bytes);
  std::ofstream f(path, std::ios::binary);
  f.write(h.data(), std::streamsize(h.size()));
  f.write(reinterpret_cast<const char*>(pcm.data()), std::streamsize(bytes));
  return bool(f);
}

// What one run cost: wall-clock seconds and CPU seconds (user + system, every thread, and
// for a command every process it ran).
struct Cost {
  double wall = 1e9;
  double cpu = 0;
};

inline double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec) + double(u.ru_utime.tv_usec) / 1e6 + double(u.ru_stime.tv_sec) +
         double(u.ru_stime.tv_usec) / 1e6;
}

// Runs `work` in this process and measures it.
template <class Work>
Cost Measure(Work&& work) {
  const double cpu0 = ProcessCpuSeconds();
  const auto t0 = Clock::now();
  work();
  return {Seconds(t0), ProcessCpuSeconds() - cpu0};
}

// Runs a command through the shell (output discarded), timed from before the shell is
// started until it has ended, with the CPU of everything it ran; exits on failure.
inline Cost TimeCommand(const std::string& cmd) {
  const std::string line = cmd + " >/dev/null 2>&1";
  const char* argv[] = {"sh", "-c", line.c_str(), nullptr};
  const auto t0 = Clock::now();
  pid_t pid = -1;
  int status = 0;
  rusage u{};
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0 ||
      wait4(pid, &status, 0, &u) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench: command failed: %s\n", cmd.c_str());
    std::exit(1);
  }
  const double wall = Seconds(t0);
  return {wall, double(u.ru_utime.tv_sec) + double(u.ru_utime.tv_usec) / 1e6 + double(u.ru_stime.tv_sec) +
                    double(u.ru_stime.tv_usec) / 1e6};
}

// Times our side and the reference `rounds` times each and keeps each side's best (by wall
// time) run. The order alternates so neither side always runs on a warmer machine. The
// callables remove their old output outside what they time: replacing a large file costs
// the kernel more than writing it.
struct BestTimes {
  Cost ours, ref;
  int rounds = 0;
  const char* kept = "best";  // which run of each side: "best" or "median"
  double Ratio() const { return ref.wall / ours.wall; }
  double CpuRatio() const { return ref.cpu / ours.cpu; }
  // "ours: 1.234 s wall, 1.200 s CPU; oggdec: ... (best of 4 runs each)"
  void Print(const char* oursName, const char* refName) const {
    std::printf("%s: %.3f s wall, %.3f s CPU; %s: %.3f s wall, %.3f s CPU (%s of %d runs each)\n",
                oursName, ours.wall, ours.cpu, refName, ref.wall, ref.cpu, kept, rounds);
  }
};
template <class Ours, class Ref>
BestTimes BestOfAlternating(int rounds, Ours&& ours, Ref&& ref) {
  BestTimes t;
  t.rounds = rounds;
  auto keep = [](Cost& best, Cost c) {
    if (c.wall < best.wall) best = c;
  };
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0) keep(t.ours, ours());
    keep(t.ref, ref());
    if (r % 2 == 1) keep(t.ours, ours());
  }
  return t;
}

// Times both sides `rounds` times each, alternating, and keeps each side's median run (by wall
// time, with that run's CPU): what a run usually costs, not its luckiest one.
template <class Ours, class Ref>
BestTimes MedianOfAlternating(int rounds, Ours&& ours, Ref&& ref) {
  std::vector<Cost> a, b;
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0) a.push_back(ours());
    b.push_back(ref());
    if (r % 2 == 1) a.push_back(ours());
  }
  const auto median = [](std::vector<Cost>& v) {
    std::sort(v.begin(), v.end(), [](const Cost& x, const Cost& y) { return x.wall < y.wall; });
    return v[v.size() / 2];
  };
  BestTimes t;
  t.rounds = rounds;
  t.kept = "median";
  t.ours = median(a);
  t.ref = median(b);
  return t;
}

// How far apart two 16-bit WAV files are: the energy of their difference relative to the
// first one's, in dB (0 when they differ in length or cannot be read).
inline double DifferenceDb(const std::string& a, const std::string& b) {
  const auto x = qx::testing::ParseWav(a), y = qx::testing::ParseWav(b);
  if (!x.ok || !y.ok || x.data.size() != y.data.size() || x.channels() != y.channels()) return 0;
  double signal = 0, diff = 0;
  for (size_t f = 0; f < x.frames(); ++f) {
    for (unsigned c = 0; c < x.channels(); ++c) {
      const double u = x.s16(f, c), v = y.s16(f, c);
      signal += u * u;
      diff += (u - v) * (u - v);
    }
  }
  if (diff == 0) return -300;
  return 10 * std::log10(diff / std::max(signal, 1.0));
}

// A file removed before a timed run writes it again.
inline void Remove(const std::string& path) { std::remove(path.c_str()); }

// Sends `pcm` (44.1 kHz stereo 16-bit) through `out` as one stream of `block`-frame buffers,
// refilling one buffer as a real source does.
inline void PushPcm(TOWSourcePin& out, const std::vector<int16_t>& pcm, size_t block) {
  const TALWaveFormatExtensible format(44100, 2, 16, 3);
  auto buffer = IALAudioBuffer::Create(format, block);
  TOWStartWaveOperation start(format);
  out.Notify(start);
  const size_t frames = pcm.size() / 2;
  for (size_t pos = 0; pos < frames; pos += block) {
    const size_t n = std::min(block, frames - pos);
    buffer->SetFrames(n);
    std::memcpy(buffer->Write(), pcm.data() + 2 * pos, n * 4);
    out.SubmitBuffer(buffer);
  }
  out.Stop();
}

}  // namespace qx::bench
