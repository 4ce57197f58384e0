#pragma once
// WAV files taken apart independently of the program's writer, for tests and benchmarks (no
// test framework needed).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace qx::testing {

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// A WAV file taken apart independently of the writer.
struct WavFile {
  bool ok = false;
  uint32_t riffSize = 0;
  std::vector<uint8_t> fmt;
  std::vector<uint8_t> data;
  size_t fileSize = 0;
  uint16_t channels() const { return Le16(&fmt[2]); }
  uint32_t rate() const { return Le32(&fmt[4]); }
  uint16_t blockAlign() const { return Le16(&fmt[12]); }
  size_t frames() const { return fmt.size() < 14 ? 0 : data.size() / blockAlign(); }
  int16_t s16(size_t frame, unsigned ch) const {
    return static_cast<int16_t>(Le16(&data[frame * blockAlign() + ch * 2]));
  }
};

inline WavFile ParseWav(const std::string& path) {
  WavFile w;
  const auto b = ReadFile(path);
  w.fileSize = b.size();
  if (b.size() < 12 || std::string(b.begin(), b.begin() + 4) != "RIFF" ||
      std::string(b.begin() + 8, b.begin() + 12) != "WAVE") {
    return w;
  }
  w.riffSize = Le32(&b[4]);
  size_t pos = 12;
  while (pos + 8 <= b.size()) {
    const std::string id(b.begin() + pos, b.begin() + pos + 4);
    const uint32_t size = Le32(&b[pos + 4]);
    if (pos + 8 + size > b.size()) return w;
    if (id == "fmt ") w.fmt.assign(b.begin() + pos + 8, b.begin() + pos + 8 + size);
    if (id == "data") w.data.assign(b.begin() + pos + 8, b.begin() + pos + 8 + size);
    pos += 8 + size + (size & 1);
  }
  w.ok = !w.fmt.empty() && pos == b.size();
  return w;
}

// Frames of channel 0 that break a sine of `freq` Hz (16-bit, about half full scale): its
// samples follow x[n+1] = 2 cos(w) x[n] - x[n-1], which a missing or repeated frame breaks. The
// first 100 frames are left out (a sample-rate converter settles there).
inline size_t SineBreaks(const WavFile& w, double freq) {
  const double c = 2 * std::cos(2 * 3.14159265358979323846 * freq / w.rate());
  size_t breaks = 0;
  for (size_t f = 100; f + 1 < w.frames(); ++f) {
    const double x0 = w.s16(f - 1, 0), x1 = w.s16(f, 0), x2 = w.s16(f + 1, 0);
    if (std::abs(x2 - c * x1 + x0) > 0.02 * 16384 + 3) ++breaks;
  }
  return breaks;
}

// The spans of 10 ms windows of the left channel whose level is above a tenth of full scale:
// a tone played whole is one span; a gap splits it.
inline std::vector<std::pair<double, double>> LoudSpans(const WavFile& w) {
  const size_t window = w.rate() / 100;
  std::vector<std::pair<double, double>> spans;
  bool in = false;
  for (size_t start = 0; start + window <= w.frames(); start += window) {
    double peak = 0;
    for (size_t f = start; f < start + window; ++f) peak = std::max(peak, std::abs(w.s16(f, 0) / 32768.0));
    const double t = double(start) / w.rate();
    if (peak > 0.1 && !in) spans.push_back({t, t});
    in = peak > 0.1;
    if (in) spans.back().second = t + 0.01;
  }
  return spans;
}

}  // namespace qx::testing
