#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "SampleCodec.h"

namespace qx {

// The 40-byte extensible wave format record that every audio stream in the graph carries.
// Fields are kept in their little-endian wire order so the record can be written to a file
// as is; the derived fields (container width, block align, bytes per second) are recomputed
// by every setter, so the record can never disagree with itself.
class TALWaveFormatExtensible {
 public:
  static constexpr uint16_t kTagPcm = 1;
  static constexpr uint16_t kTagExtensible = 0xFFFE;
  static constexpr uint16_t kExtensionSize = 22;
  static constexpr size_t kSize = 40;
  static constexpr size_t kPlainPcmSize = 18;
  // KSDATAFORMAT_SUBTYPE_PCM {00000001-0000-0010-8000-00AA00389B71} in its byte order.
  static constexpr std::array<uint8_t, 16> kPcmSubFormat = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                            0x10, 0x00, 0x80, 0x00, 0x00, 0xAA,
                                                            0x00, 0x38, 0x9B, 0x71};
  // KSDATAFORMAT_SUBTYPE_IEEE_FLOAT {00000003-0000-0010-8000-00AA00389B71}.
  static constexpr std::array<uint8_t, 16> kFloatSubFormat = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                              0x10, 0x00, 0x80, 0x00, 0x00, 0xAA,
                                                              0x00, 0x38, 0x9B, 0x71};
  // WAVE_FORMAT_IEEE_FLOAT, the plain tag of a float record.
  static constexpr uint16_t kTagFloat = 3;

  TALWaveFormatExtensible();
  TALWaveFormatExtensible(uint32_t rate, uint16_t channels, uint16_t validBits, uint32_t mask);

  uint16_t FormatTag() const { return wFormatTag_; }
  uint16_t Channels() const { return nChannels_; }
  uint32_t SampleRate() const { return nSamplesPerSec_; }
  uint32_t AvgBytesPerSec() const { return nAvgBytesPerSec_; }
  uint16_t BlockAlign() const { return nBlockAlign_; }
  // Container width: the valid bits rounded up to whole bytes.
  uint16_t BitsPerSample() const { return wBitsPerSample_; }
  uint16_t ExtensionSize() const { return cbSize_; }
  uint16_t ValidBitsPerSample() const { return wValidBitsPerSample_; }
  uint32_t ChannelMask() const { return dwChannelMask_; }
  const std::array<uint8_t, 16>& SubFormat() const { return subFormat_; }
  uint16_t BytesPerSample() const { return wBitsPerSample_ / 8; }
  // 32-bit IEEE float samples (full scale at +-1.0, values beyond it kept) instead of integer PCM.
  bool IsFloat() const { return subFormat_ == kFloatSubFormat; }
  // How one sample is stored, for the loops of SampleCodec.h: its byte count for integer PCM,
  // sample::kFloat32 for float.
  unsigned SampleLayout() const { return IsFloat() ? sample::kFloat32 : BytesPerSample(); }

  void SetChannels(uint16_t channels);
  void SetSampleRate(uint32_t rate);
  void SetValidBitsPerSample(uint16_t bits);
  void SetChannelMask(uint32_t mask);
  // Float samples (32 valid bits) or integer PCM; a width other than 32 set later is integer.
  void SetFloat(bool isFloat);

  // 44100/22050/11025/8000 Hz, 8- or 16-bit containers, stereo with mask 3 or mono with
  // mask 1 or 3: such a stream is stored in the short plain-PCM form.
  bool IsStandardFormat() const;

  // The 40-byte record, little-endian.
  std::array<uint8_t, kSize> ToBytes() const;
  // The 18-byte plain PCM form: the first 18 bytes with tag 1 and extension size 0.
  std::array<uint8_t, kPlainPcmSize> ToPlainPcmBytes() const;
  // The 18-byte plain float form (tag 3), which readers that know no extensible float expect.
  std::array<uint8_t, kPlainPcmSize> ToPlainFloatBytes() const;
  // Reads a `fmt ` record: the 16/18-byte PCM or 32-bit float form or the 40-byte extensible
  // PCM or float form. Anything else (compressed tags, zero channels or rate, widths over 32,
  // float other than 32-bit) gives nullopt.
  static std::optional<TALWaveFormatExtensible> FromBytes(std::span<const uint8_t> bytes);

  bool operator==(const TALWaveFormatExtensible& other) const;

 private:
  void Recompute();

  uint16_t wFormatTag_ = kTagExtensible;
  uint16_t nChannels_ = 2;
  uint32_t nSamplesPerSec_ = 11025;
  uint32_t nAvgBytesPerSec_ = 0;
  uint16_t nBlockAlign_ = 0;
  uint16_t wBitsPerSample_ = 16;
  uint16_t cbSize_ = kExtensionSize;
  uint16_t wValidBitsPerSample_ = 16;
  uint32_t dwChannelMask_ = 3;
  std::array<uint8_t, 16> subFormat_ = kPcmSubFormat;
};

}  // namespace qx
