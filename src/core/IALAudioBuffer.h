#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "TALWaveFormatExtensible.h"

namespace qx {

class IALAudioBuffer;
using TALAudioBufferRef = std::shared_ptr<IALAudioBuffer>;

// A block of interleaved integer PCM or 32-bit float frames that carries its own format. Frame f, channel c
// lies at byte f * BlockAlign + c * BitsPerSample / 8. Shared by reference count; a buffer
// handed over in an operation is valid for that call only, so a receiver that keeps samples
// copies them (Clone or CopyFramesTo).
class IALAudioBuffer {
 public:
  static constexpr unsigned kMaxChannels = 32;

  // Throws std::invalid_argument for channel counts or widths outside 1..32.
  static TALAudioBufferRef Create(uint32_t sampleRate, uint32_t channelMask, size_t frames,
                                  uint16_t channels, uint16_t bits);
  static TALAudioBufferRef Create(const TALWaveFormatExtensible& format, size_t frames);

  explicit IALAudioBuffer(const TALWaveFormatExtensible& format, size_t frames);

  const TALWaveFormatExtensible& Format() const { return format_; }
  size_t ByteSize() const { return frames_ * format_.BlockAlign(); }
  size_t Frames() const { return frames_; }
  uint16_t Channels() const { return format_.Channels(); }
  uint16_t Bits() const { return format_.BitsPerSample(); }
  uint16_t ValidBits() const { return format_.ValidBitsPerSample(); }
  uint32_t SampleRate() const { return format_.SampleRate(); }
  uint32_t ChannelMask() const { return format_.ChannelMask(); }

  const uint8_t* Read() const { return data_.data(); }
  uint8_t* Write() { return data_.data(); }

  // The raw sample as stored: 0..255 for 8-bit, signed for wider samples.
  int32_t GetSample(size_t frame, unsigned channel) const;
  // Stores the low bits of `value` that fit the sample width.
  void SetSample(size_t frame, unsigned channel, int32_t value);

  // The sample as a value with full scale at +-1.0 (float samples as stored).
  double GetValue(size_t frame, unsigned channel) const;
  // Stores a full-scale value: as it is in float, rounded and saturated in integer PCM;
  // returns whether it clipped.
  bool SetValue(size_t frame, unsigned channel, double value);

  // Changes the frame count. Within the capacity reached so far nothing is allocated, so a
  // reused working buffer never allocates once it has seen its largest block.
  void SetFrames(size_t frames);
  // Frames the buffer holds without allocating.
  size_t Capacity() const { return format_.BlockAlign() ? data_.capacity() / format_.BlockAlign() : 0; }
  void Zero();
  // Silence in `count` frames from `frame` (clipped to the buffer).
  void ZeroFrames(size_t frame, size_t count);
  TALAudioBufferRef Clone() const;

  // Copies `count` frames from `srcFrame` into `dst` at `dstFrame`, converting the channel
  // count (mono spreads to every channel, several channels to mono are averaged, otherwise
  // channel by channel with extra channels silent) and the sample width (rounded and
  // saturated when narrowing). The sample rate is not converted. Returns the frames copied,
  // clipped to both buffers.
  size_t CopyFramesTo(size_t srcFrame, size_t count, IALAudioBuffer& dst, size_t dstFrame) const;

 private:
  TALWaveFormatExtensible format_;
  size_t frames_;
  std::vector<uint8_t> data_;
};

}  // namespace qx
