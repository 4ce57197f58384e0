// Resampling throughput: five minutes of 48 kHz stereo 16-bit audio converted to 44.1 kHz
// in 4096-frame blocks by ConvertBuffers, against `sox ... rate -v` on the same material,
// measured in the same run. Best of three runs each.
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ConvertBuffers.h"

using namespace qx;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kInRate = 48000, kOutRate = 44100;
constexpr double kSeconds = 300;
constexpr size_t kBlock = 4096;

std::vector<int16_t> MakeMaterial() {
  // Music-like content: a few tones with a slow sweep and some noise, different per channel.
  const auto frames = static_cast<size_t>(kSeconds * kInRate);
  std::vector<int16_t> pcm(frames * 2);
  uint32_t seed = 12345;
  for (size_t f = 0; f < frames; ++f) {
    const double t = double(f) / kInRate;
    seed = seed * 1664525u + 1013904223u;
    const double noise = (double(seed >> 8) / double(1 << 24) - 0.5) * 0.02;
    const double sweep = std::sin(2 * M_PI * (200 + 50 * std::sin(0.1 * t)) * t);
    const double l = 0.3 * std::sin(2 * M_PI * 440 * t) + 0.2 * sweep + noise;
    const double r = 0.3 * std::sin(2 * M_PI * 1234.5 * t) + 0.2 * sweep - noise;
    pcm[2 * f] = static_cast<int16_t>(std::lround(l * 32767));
    pcm[2 * f + 1] = static_cast<int16_t>(std::lround(r * 32767));
  }
  return pcm;
}

double RunOurs(const std::vector<int16_t>& pcm, size_t& outFrames) {
  const size_t frames = pcm.size() / 2;
  TALBufferConverter conv;
  auto in = IALAudioBuffer::Create(kInRate, 3, kBlock, 2, 16);
  auto out = IALAudioBuffer::Create(kOutRate, 3, 0, 2, 16);
  outFrames = 0;
  const auto t0 = Clock::now();
  for (size_t pos = 0; pos < frames; pos += kBlock) {
    const size_t n = std::min(kBlock, frames - pos);
    in->SetFrames(n);
    std::memcpy(in->Write(), pcm.data() + 2 * pos, n * 4);
    conv.Convert(*in, *out);
    outFrames += out->Frames();
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double RunSox(const std::string& raw) {
  const std::string cmd = "sox -t raw -r 48000 -e signed -b 16 -c 2 '" + raw +
                          "' -t raw -r 44100 -e signed -b 16 -c 2 /dev/null rate -v 44100";
  const auto t0 = Clock::now();
  const int rc = std::system(cmd.c_str());
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (rc != 0) {
    std::fprintf(stderr, "convert: sox failed (%d)\n", rc);
    std::exit(1);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string work = argc > 1 ? argv[1] : "/tmp";
  const auto pcm = MakeMaterial();
  const std::string raw = work + "/convert-48k.raw";
  {
    std::ofstream f(raw, std::ios::binary);
    f.write(reinterpret_cast<const char*>(pcm.data()), std::streamsize(pcm.size() * 2));
    if (!f) {
      std::fprintf(stderr, "convert: cannot write %s\n", raw.c_str());
      return 1;
    }
  }
  double ours = 1e9, sox = 1e9;
  size_t outFrames = 0;
  for (int i = 0; i < 3; ++i) {
    ours = std::min(ours, RunOurs(pcm, outFrames));
    sox = std::min(sox, RunSox(raw));
  }
  std::remove(raw.c_str());
  const double audio = kSeconds;
  std::printf("material: %.0f s of 48 kHz stereo 16-bit, %zu frames out at 44.1 kHz\n", audio,
              outFrames);
  std::printf("ConvertBuffers: %.3f s  (%.0f x real time)\n", ours, audio / ours);
  std::printf("sox rate -v:    %.3f s  (%.0f x real time, includes reading the file)\n", sox,
              audio / sox);
  std::printf("convert: %.0f x real time; ratio %.2f vs sox rate -v\n", audio / ours, sox / ours);
  return 0;
}
