#pragma once

#include <cstdint>
#include <functional>

#include "TALWaveFormatExtensible.h"

namespace qx {

// The audio-format property of a component: channels (1..32, default 2), valid bits
// (1..32, default 16), sample rate (default 11025), channel mask (default 3) and, for
// components that generate buffers, the block size in frames. Out-of-range values are
// clamped into range; a change of any field runs OnChange once.
class TALAudioFormat {
 public:
  static constexpr uint16_t kMaxChannels = 32;
  static constexpr uint16_t kMaxBits = 32;

  uint16_t Channels() const { return format_.Channels(); }
  uint16_t ValidBits() const { return format_.ValidBitsPerSample(); }
  uint32_t SampleRate() const { return format_.SampleRate(); }
  uint32_t ChannelMask() const { return format_.ChannelMask(); }
  uint32_t BufferSize() const { return bufferSize_; }
  bool IsFloat() const { return format_.IsFloat(); }
  const TALWaveFormatExtensible& Format() const { return format_; }

  void SetChannels(uint32_t channels);
  void SetValidBits(uint32_t bits);
  void SetSampleRate(uint32_t rate);
  void SetChannelMask(uint32_t mask);
  void SetBufferSize(uint32_t frames);
  // 32-bit float samples instead of integer PCM (valid bits 32); SetValidBits below 32 undoes it.
  void SetFloat(bool isFloat);

  std::function<void()> OnChange;

 private:
  void Changed() {
    if (OnChange) OnChange();
  }

  TALWaveFormatExtensible format_;
  uint32_t bufferSize_ = 1024;
};

}  // namespace qx
