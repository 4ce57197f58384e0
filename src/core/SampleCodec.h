#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace qx::sample {

// Interleaved integer PCM: 8-bit unsigned (offset binary), 16/24/32-bit signed
// little-endian. "Normalised" values are left-aligned 32-bit signed integers, so samples of
// different widths compare and convert by shifts alone.

inline int32_t DecodeNormalized(const uint8_t* p, unsigned bytes) {
  switch (bytes) {
    case 1:
      return static_cast<int32_t>(static_cast<uint32_t>(p[0] ^ 0x80) << 24);
    case 2: {
      int16_t v;
      std::memcpy(&v, p, 2);
      return static_cast<int32_t>(static_cast<uint32_t>(static_cast<int32_t>(v)) << 16);
    }
    case 3:
      return static_cast<int32_t>((static_cast<uint32_t>(p[0]) << 8) |
                                  (static_cast<uint32_t>(p[1]) << 16) |
                                  (static_cast<uint32_t>(p[2]) << 24));
    default: {
      int32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
  }
}

// A normalised value (which may exceed the 32-bit range after mixing) rounded to the width,
// saturated at its limits: the integer the width stores.
inline int64_t RoundToWidth(unsigned bytes, int64_t v) {
  const unsigned shift = 32 - 8 * bytes;
  if (shift > 0) v = (v + (int64_t{1} << (shift - 1))) >> shift;
  const int64_t hi = (int64_t{1} << (8 * bytes - 1)) - 1;
  const int64_t lo = -hi - 1;
  return std::clamp(v, lo, hi);
}

// Stores a value already in the width's range (RoundToWidth) as that width's bytes.
inline void StoreAtWidth(uint8_t* p, unsigned bytes, int64_t v) {
  switch (bytes) {
    case 1:
      p[0] = static_cast<uint8_t>(v + 128);
      break;
    case 2: {
      const auto s = static_cast<int16_t>(v);
      std::memcpy(p, &s, 2);
      break;
    }
    case 3:
      p[0] = static_cast<uint8_t>(v);
      p[1] = static_cast<uint8_t>(v >> 8);
      p[2] = static_cast<uint8_t>(v >> 16);
      break;
    default: {
      const auto s = static_cast<int32_t>(v);
      std::memcpy(p, &s, 4);
      break;
    }
  }
}

// Rounds a normalised value to the width, saturating at its limits, and stores it.
inline void EncodeNormalized(uint8_t* p, unsigned bytes, int64_t v) { StoreAtWidth(p, bytes, RoundToWidth(bytes, v)); }

// Samples as values with full scale at +-1.0, whatever their layout: 1..4 bytes of integer
// PCM as above, or kFloat32 (4 bytes of IEEE float, little-endian, values beyond full scale
// kept). Integer samples convert exactly both ways.
inline constexpr unsigned kFloat32 = 5;
inline constexpr double kNormalizedScale = 2147483648.0;
inline constexpr unsigned LayoutBytes(unsigned layout) { return layout == kFloat32 ? 4 : layout; }

inline double DecodeUnit(const uint8_t* p, unsigned layout) {
  if (layout == kFloat32) {
    float v;
    std::memcpy(&v, p, 4);
    return v;
  }
  return DecodeNormalized(p, layout) / kNormalizedScale;
}

// Stores a full-scale value: as it is in float (not finite: silence), rounded and saturated
// at full scale in integer PCM. Returns whether an integer store clipped.
inline bool EncodeUnit(uint8_t* p, unsigned layout, double v) {
  if (!std::isfinite(v)) v = 0;
  if (layout == kFloat32) {
    const auto f = static_cast<float>(v);
    std::memcpy(p, &f, 4);
    return false;
  }
  const bool clipped = v > 1.0 || v < -1.0;
  EncodeNormalized(p, layout, std::llrint(std::clamp(v, -1.0, 1.0) * kNormalizedScale));
  return clipped;
}

// `n` samples from one layout into another: integer stores that went over full scale are
// counted, and the largest magnitude of a float stream is kept.
template <unsigned In, unsigned Out>
void ConvertLayouts(const uint8_t* in, uint8_t* out, size_t n, uint64_t& clipped, double& peak) {
  constexpr unsigned ib = LayoutBytes(In), ob = LayoutBytes(Out);
  if constexpr (In == kFloat32 && (Out == 2 || Out == 3)) {
    // The float graph into a 16- or 24-bit file, on every block of a render: a loop without
    // branches the compiler vectorises, giving exactly what EncodeUnit gives. EncodeUnit rounds
    // v * 2^31 to an integer and then half up at the width, which is floor(t + 1/2 + e) for
    // t = v * 2^(w-1) and e = 2^-(33-w) (the small term settles the fractions below 2^-31 the
    // first rounding makes). In float, t, its floor and its fraction are all exact.
    constexpr float scale = Out == 2 ? 32768.0f : 8388608.0f;
    constexpr float half = 0.5f - (Out == 2 ? 0x1p-17f : 0x1p-9f);
    constexpr int32_t hi = static_cast<int32_t>(scale) - 1;
    // The peak and the count of overs on the magnitudes' bits, which order as the values do.
    constexpr uint32_t kInfinity = 0x7f800000u, kOne = 0x3f800000u;
    uint32_t top = 0;
    for (size_t done = 0; done < n;) {
      const size_t end = std::min(n, done + (size_t{1} << 20));
      uint32_t over = 0;
      for (size_t i = done; i < end; ++i) {
        uint32_t bits;
        std::memcpy(&bits, in + 4 * i, 4);
        const uint32_t mag = bits & 0x7fffffffu;
        const uint32_t finite = mag < kInfinity;  // not finite: silence
        const uint32_t kept = mag & (0u - finite);
        top = std::max(top, kept);
        over += kept > kOne;
        float f;
        std::memcpy(&f, &bits, 4);
        f = finite ? f : 0.0f;
        f = f > 1.0f ? 1.0f : f;
        f = f < -1.0f ? -1.0f : f;
        const float t = f * scale;
        auto k = static_cast<int32_t>(t);
        k -= t < static_cast<float>(k);
        k += t - static_cast<float>(k) >= half;
        k = k > hi ? hi : k;
        if constexpr (Out == 2) {
          const auto s16 = static_cast<int16_t>(k);
          std::memcpy(out + 2 * i, &s16, 2);
        } else {
          out[3 * i] = static_cast<uint8_t>(k);
          out[3 * i + 1] = static_cast<uint8_t>(k >> 8);
          out[3 * i + 2] = static_cast<uint8_t>(k >> 16);
        }
      }
      clipped += over;
      done = end;
    }
    float topValue;
    std::memcpy(&topValue, &top, 4);
    peak = std::max(peak, double(topValue));
    return;
  }
  for (size_t i = 0; i < n; ++i, in += ib, out += ob) {
    const double v = DecodeUnit(in, In);
    if constexpr (In == kFloat32) peak = std::max(peak, std::fabs(v));
    clipped += EncodeUnit(out, Out, v);
  }
}

template <unsigned In>
void ConvertFrom(unsigned out, const uint8_t* src, uint8_t* dst, size_t n, uint64_t& clipped, double& peak) {
  switch (out) {
    case 1: return ConvertLayouts<In, 1>(src, dst, n, clipped, peak);
    case 2: return ConvertLayouts<In, 2>(src, dst, n, clipped, peak);
    case 3: return ConvertLayouts<In, 3>(src, dst, n, clipped, peak);
    case 4: return ConvertLayouts<In, 4>(src, dst, n, clipped, peak);
    default: return ConvertLayouts<In, kFloat32>(src, dst, n, clipped, peak);
  }
}

inline void ConvertSamples(unsigned in, unsigned out, const uint8_t* src, uint8_t* dst, size_t n, uint64_t& clipped, double& peak) {
  switch (in) {
    case 1: return ConvertFrom<1>(out, src, dst, n, clipped, peak);
    case 2: return ConvertFrom<2>(out, src, dst, n, clipped, peak);
    case 3: return ConvertFrom<3>(out, src, dst, n, clipped, peak);
    case 4: return ConvertFrom<4>(out, src, dst, n, clipped, peak);
    default: return ConvertFrom<kFloat32>(out, src, dst, n, clipped, peak);
  }
}

// Where destination channel `dst` takes its samples from when `srcChannels` become
// `dstChannels`: a source channel index, kSilence, or kMixAll (mono downmix).
inline constexpr int kSilence = -1;
inline constexpr int kMixAll = -2;
inline int SourceChannel(unsigned dst, unsigned srcChannels, unsigned dstChannels) {
  if (srcChannels == dstChannels) return static_cast<int>(dst);
  if (srcChannels == 1) return 0;
  if (dstChannels == 1) return kMixAll;
  return dst < srcChannels ? static_cast<int>(dst) : kSilence;
}

}  // namespace qx::sample
