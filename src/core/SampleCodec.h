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
