#include "TALAudioFormat.h"

#include <algorithm>

namespace qx {

void TALAudioFormat::SetChannels(uint32_t channels) {
  const auto v = static_cast<uint16_t>(std::clamp<uint32_t>(channels, 1, kMaxChannels));
  if (v == format_.Channels()) return;
  format_.SetChannels(v);
  Changed();
}

void TALAudioFormat::SetValidBits(uint32_t bits) {
  const auto v = static_cast<uint16_t>(std::clamp<uint32_t>(bits, 1, kMaxBits));
  if (v == format_.ValidBitsPerSample()) return;
  format_.SetValidBitsPerSample(v);
  Changed();
}

void TALAudioFormat::SetFloat(bool isFloat) {
  if (isFloat == format_.IsFloat()) return;  // float is always 32 valid bits
  format_.SetFloat(isFloat);
  Changed();
}

void TALAudioFormat::SetSampleRate(uint32_t rate) {
  const uint32_t v = std::max<uint32_t>(rate, 1);
  if (v == format_.SampleRate()) return;
  format_.SetSampleRate(v);
  Changed();
}

void TALAudioFormat::SetChannelMask(uint32_t mask) {
  if (mask == format_.ChannelMask()) return;
  format_.SetChannelMask(mask);
  Changed();
}

void TALAudioFormat::SetBufferSize(uint32_t frames) {
  const uint32_t v = std::max<uint32_t>(frames, 1);
  if (v == bufferSize_) return;
  bufferSize_ = v;
  Changed();
}

}  // namespace qx
