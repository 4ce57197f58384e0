#include "TDemoSong.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "TALRiffWaveFile.h"

namespace qx {

namespace {

double Note(int midi) { return 440.0 * std::pow(2.0, (midi - 69) / 12.0); }

// A plucked tone: a few harmonics under a fast attack and an exponential fall.
double Pluck(double t, double f, double length) {
  if (t < 0 || t > length) return 0;
  const double env = std::min(1.0, t / 0.005) * std::exp(-3.5 * t / length);
  return env * (std::sin(2 * M_PI * f * t) + 0.35 * std::sin(4 * M_PI * f * t) +
                0.15 * std::sin(6 * M_PI * f * t));
}

}  // namespace

bool WriteDemoSong(const std::string& path) {
  constexpr uint32_t rate = 44100;
  constexpr double beat = 0.375;  // 160 beats a minute
  // C major, A minor, F major, G major, twice; the melody walks over it.
  const int chords[4][3] = {{48, 52, 55}, {45, 48, 52}, {41, 45, 48}, {43, 47, 50}};
  const int melody[32] = {72, 74, 76, 79, 76, 74, 72, 67, 69, 72, 76, 74, 72, 69, 67, 69,
                          65, 69, 72, 77, 76, 72, 69, 72, 67, 71, 74, 79, 77, 74, 71, 67};
  const double seconds = 32 * beat + 1.5;
  const auto frames = static_cast<size_t>(seconds * rate);
  std::vector<uint8_t> pcm(frames * 4);
  for (size_t i = 0; i < frames; ++i) {
    const double t = double(i) / rate;
    double l = 0, r = 0;
    for (int k = 0; k < 32; ++k) {
      const double start = k * beat;
      const double m = 0.22 * Pluck(t - start, Note(melody[k]), beat * 1.6);
      l += m * 0.8;
      r += m;
    }
    for (int bar = 0; bar < 8; ++bar) {
      const auto& chord = chords[bar % 4];
      const double start = bar * 4 * beat;
      const double bass = 0.3 * Pluck(t - start, Note(chord[0] - 12), 4 * beat);
      l += bass;
      r += bass * 0.9;
      for (int n = 0; n < 3; ++n) {
        const double pad = 0.05 * Pluck(t - start - n * 0.01, Note(chord[n] + 12), 4 * beat);
        l += n == 1 ? pad * 0.6 : pad;
        r += n == 2 ? pad * 0.6 : pad;
      }
    }
    const auto L = static_cast<int16_t>(std::lround(std::clamp(l, -1.0, 1.0) * 32000));
    const auto R = static_cast<int16_t>(std::lround(std::clamp(r, -1.0, 1.0) * 32000));
    pcm[4 * i] = static_cast<uint8_t>(L);
    pcm[4 * i + 1] = static_cast<uint8_t>(L >> 8);
    pcm[4 * i + 2] = static_cast<uint8_t>(R);
    pcm[4 * i + 3] = static_cast<uint8_t>(R >> 8);
  }
  TALRiffWaveFile file;
  int err = 0;
  if (file.Create(path, TALWaveFormatExtensible(rate, 2, 16, 3), err) != TALRiffWaveFile::Result::Ok) {
    return false;
  }
  const bool ok = file.WriteFrames(0, pcm.data(), frames) == frames;
  file.Close();
  return ok;
}

}  // namespace qx
