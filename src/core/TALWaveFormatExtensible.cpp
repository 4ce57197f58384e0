#include "TALWaveFormatExtensible.h"

#include <algorithm>

namespace qx {

namespace {

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

TALWaveFormatExtensible::TALWaveFormatExtensible() { Recompute(); }

TALWaveFormatExtensible::TALWaveFormatExtensible(uint32_t rate, uint16_t channels,
                                                 uint16_t validBits, uint32_t mask)
    : nChannels_(channels),
      nSamplesPerSec_(rate),
      wValidBitsPerSample_(validBits),
      dwChannelMask_(mask) {
  Recompute();
}

void TALWaveFormatExtensible::SetChannels(uint16_t channels) {
  nChannels_ = channels;
  Recompute();
}

void TALWaveFormatExtensible::SetSampleRate(uint32_t rate) {
  nSamplesPerSec_ = rate;
  Recompute();
}

void TALWaveFormatExtensible::SetValidBitsPerSample(uint16_t bits) {
  wValidBitsPerSample_ = bits;
  if (bits != 32) subFormat_ = kPcmSubFormat;
  Recompute();
}

void TALWaveFormatExtensible::SetChannelMask(uint32_t mask) {
  dwChannelMask_ = mask;
  Recompute();
}

void TALWaveFormatExtensible::SetFloat(bool isFloat) {
  subFormat_ = isFloat ? kFloatSubFormat : kPcmSubFormat;
  if (isFloat) wValidBitsPerSample_ = 32;
  Recompute();
}

void TALWaveFormatExtensible::Recompute() {
  wFormatTag_ = kTagExtensible;
  cbSize_ = kExtensionSize;
  wBitsPerSample_ = static_cast<uint16_t>((wValidBitsPerSample_ + 7) / 8 * 8);
  nBlockAlign_ = static_cast<uint16_t>(nChannels_ * (wBitsPerSample_ / 8));
  nAvgBytesPerSec_ = nSamplesPerSec_ * nBlockAlign_;
}

bool TALWaveFormatExtensible::IsStandardFormat() const {
  const uint32_t r = nSamplesPerSec_;
  if (r != 44100 && r != 22050 && r != 11025 && r != 8000) return false;
  if ((wBitsPerSample_ != 8 && wBitsPerSample_ != 16) || IsFloat()) return false;
  if (nChannels_ == 2) return dwChannelMask_ == 3;
  if (nChannels_ == 1) return dwChannelMask_ == 1 || dwChannelMask_ == 3;
  return false;
}

std::array<uint8_t, TALWaveFormatExtensible::kSize> TALWaveFormatExtensible::ToBytes() const {
  std::array<uint8_t, kSize> b{};
  Put16(&b[0], wFormatTag_);
  Put16(&b[2], nChannels_);
  Put32(&b[4], nSamplesPerSec_);
  Put32(&b[8], nAvgBytesPerSec_);
  Put16(&b[12], nBlockAlign_);
  Put16(&b[14], wBitsPerSample_);
  Put16(&b[16], cbSize_);
  Put16(&b[18], wValidBitsPerSample_);
  Put32(&b[20], dwChannelMask_);
  std::copy(subFormat_.begin(), subFormat_.end(), b.begin() + 24);
  return b;
}

std::array<uint8_t, TALWaveFormatExtensible::kPlainPcmSize>
TALWaveFormatExtensible::ToPlainPcmBytes() const {
  const auto full = ToBytes();
  std::array<uint8_t, kPlainPcmSize> b{};
  std::copy(full.begin(), full.begin() + kPlainPcmSize, b.begin());
  Put16(&b[0], kTagPcm);
  Put16(&b[16], 0);
  return b;
}

std::array<uint8_t, TALWaveFormatExtensible::kPlainPcmSize> TALWaveFormatExtensible::ToPlainFloatBytes() const {
  auto b = ToPlainPcmBytes();
  Put16(&b[0], kTagFloat);
  return b;
}

std::optional<TALWaveFormatExtensible> TALWaveFormatExtensible::FromBytes(
    std::span<const uint8_t> bytes) {
  if (bytes.size() < 16) return std::nullopt;
  const uint8_t* p = bytes.data();
  const uint16_t tag = Get16(p);
  const uint16_t channels = Get16(p + 2);
  const uint32_t rate = Get32(p + 4);
  const uint16_t container = Get16(p + 14);
  if (channels == 0 || rate == 0 || container == 0 || container > 32 || container % 8 != 0) {
    return std::nullopt;
  }
  uint16_t valid = container;
  uint32_t mask = channels == 1 ? 1u : (channels == 2 ? 3u : 0u);
  bool isFloat = tag == kTagFloat;
  if (tag == kTagExtensible) {
    if (bytes.size() < kSize || Get16(p + 16) < kExtensionSize) return std::nullopt;
    isFloat = std::equal(kFloatSubFormat.begin(), kFloatSubFormat.end(), p + 24);
    if (!isFloat && !std::equal(kPcmSubFormat.begin(), kPcmSubFormat.end(), p + 24)) return std::nullopt;
    valid = Get16(p + 18);
    mask = Get32(p + 20);
    if (valid == 0 || valid > container) return std::nullopt;
  } else if (tag != kTagPcm && tag != kTagFloat) {
    return std::nullopt;
  }
  if (isFloat && (container != 32 || valid != 32)) return std::nullopt;
  TALWaveFormatExtensible f(rate, channels, valid, mask);
  f.SetFloat(isFloat);
  // A record whose stated block align disagrees with its own fields is not one we can
  // continue writing safely.
  if (Get16(p + 12) != f.BlockAlign()) return std::nullopt;
  return f;
}

bool TALWaveFormatExtensible::operator==(const TALWaveFormatExtensible& o) const {
  return ToBytes() == o.ToBytes();
}

}  // namespace qx
