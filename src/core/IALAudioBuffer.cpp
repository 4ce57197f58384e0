#include "IALAudioBuffer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "SampleCodec.h"

namespace qx {

TALAudioBufferRef IALAudioBuffer::Create(uint32_t sampleRate, uint32_t channelMask,
                                         size_t frames, uint16_t channels, uint16_t bits) {
  return std::make_shared<IALAudioBuffer>(
      TALWaveFormatExtensible(sampleRate, channels, bits, channelMask), frames);
}

TALAudioBufferRef IALAudioBuffer::Create(const TALWaveFormatExtensible& format, size_t frames) {
  return std::make_shared<IALAudioBuffer>(format, frames);
}

IALAudioBuffer::IALAudioBuffer(const TALWaveFormatExtensible& format, size_t frames)
    : format_(format), frames_(frames) {
  if (format.Channels() < 1 || format.Channels() > kMaxChannels || format.ValidBitsPerSample() < 1 ||
      format.ValidBitsPerSample() > 32) {
    throw std::invalid_argument("audio buffer: channels must be 1..32 and bits 1..32");
  }
  data_.resize(frames * format.BlockAlign());
  if (format_.BitsPerSample() == 8) Zero();  // silence is 0x80 for offset-binary samples
}

int32_t IALAudioBuffer::GetSample(size_t frame, unsigned channel) const {
  const unsigned bytes = format_.BytesPerSample();
  const uint8_t* p = data_.data() + frame * format_.BlockAlign() + channel * bytes;
  if (bytes == 1) return p[0];
  return sample::DecodeNormalized(p, bytes) >> (32 - 8 * bytes);
}

void IALAudioBuffer::SetSample(size_t frame, unsigned channel, int32_t value) {
  const unsigned bytes = format_.BytesPerSample();
  uint8_t* p = data_.data() + frame * format_.BlockAlign() + channel * bytes;
  const auto u = static_cast<uint32_t>(value);
  for (unsigned i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}

double IALAudioBuffer::GetValue(size_t frame, unsigned channel) const {
  return sample::DecodeUnit(data_.data() + frame * format_.BlockAlign() + channel * format_.BytesPerSample(),
                            format_.SampleLayout());
}

bool IALAudioBuffer::SetValue(size_t frame, unsigned channel, double value) {
  return sample::EncodeUnit(data_.data() + frame * format_.BlockAlign() + channel * format_.BytesPerSample(),
                            format_.SampleLayout(), value);
}

void IALAudioBuffer::SetFrames(size_t frames) {
  frames_ = frames;
  data_.resize(frames * format_.BlockAlign(), format_.BitsPerSample() == 8 ? 0x80 : 0);
}

void IALAudioBuffer::Zero() { ZeroFrames(0, frames_); }

void IALAudioBuffer::ZeroFrames(size_t frame, size_t count) {
  if (frame >= frames_) return;
  count = std::min(count, frames_ - frame);
  const size_t align = format_.BlockAlign();
  std::fill_n(data_.begin() + static_cast<ptrdiff_t>(frame * align), count * align,
              format_.BitsPerSample() == 8 ? 0x80 : 0);
}

TALAudioBufferRef IALAudioBuffer::Clone() const {
  auto copy = std::make_shared<IALAudioBuffer>(format_, 0);
  copy->frames_ = frames_;
  copy->data_.assign(data_.begin(), data_.begin() + static_cast<ptrdiff_t>(ByteSize()));
  return copy;
}

size_t IALAudioBuffer::CopyFramesTo(size_t srcFrame, size_t count, IALAudioBuffer& dst,
                                    size_t dstFrame) const {
  if (srcFrame >= frames_ || dstFrame >= dst.frames_) return 0;
  count = std::min({count, frames_ - srcFrame, dst.frames_ - dstFrame});
  const unsigned sb = format_.BytesPerSample(), db = dst.format_.BytesPerSample();
  const unsigned sl = format_.SampleLayout(), dl = dst.format_.SampleLayout();
  const unsigned sc = format_.Channels(), dc = dst.format_.Channels();
  const size_t sAlign = format_.BlockAlign(), dAlign = dst.format_.BlockAlign();
  const uint8_t* s = data_.data() + srcFrame * sAlign;
  uint8_t* d = dst.data_.data() + dstFrame * dAlign;
  if (sl == dl && sc == dc) {
    std::memmove(d, s, count * sAlign);
    return count;
  }
  if (sc == dc && dl == sample::kFloat32 && (sl == 2 || sl == 3)) {
    // The common step of every render (a 16- or 24-bit file into the float graph) in one
    // straight loop; the values are exact, as the general path's.
    const size_t n = count * sc;
    if (sl == 2) {
      for (size_t i = 0; i < n; ++i) {
        int16_t v;
        std::memcpy(&v, s + 2 * i, 2);
        const float f = static_cast<float>(v) * (1.0f / 32768.0f);
        std::memcpy(d + 4 * i, &f, 4);
      }
    } else {
      for (size_t i = 0; i < n; ++i) {
        const float f = static_cast<float>(sample::DecodeNormalized(s + 3 * i, 3)) * (1.0f / 2147483648.0f);
        std::memcpy(d + 4 * i, &f, 4);
      }
    }
    return count;
  }
  int map[kMaxChannels];
  for (unsigned c = 0; c < dc; ++c) map[c] = sample::SourceChannel(c, sc, dc);
  if (sl == sample::kFloat32 || dl == sample::kFloat32) {
    for (size_t f = 0; f < count; ++f, s += sAlign, d += dAlign) {
      for (unsigned c = 0; c < dc; ++c) {
        double v = 0;
        if (map[c] >= 0) {
          v = sample::DecodeUnit(s + map[c] * sb, sl);
        } else if (map[c] == sample::kMixAll) {
          for (unsigned k = 0; k < sc; ++k) v += sample::DecodeUnit(s + k * sb, sl);
          v /= sc;
        }
        sample::EncodeUnit(d + c * db, dl, v);
      }
    }
    return count;
  }
  for (size_t f = 0; f < count; ++f, s += sAlign, d += dAlign) {
    for (unsigned c = 0; c < dc; ++c) {
      int64_t v = 0;
      if (map[c] >= 0) {
        v = sample::DecodeNormalized(s + map[c] * sb, sb);
      } else if (map[c] == sample::kMixAll) {
        for (unsigned k = 0; k < sc; ++k) v += sample::DecodeNormalized(s + k * sb, sb);
        v /= static_cast<int64_t>(sc);
      }
      sample::EncodeNormalized(d + c * db, db, v);
    }
  }
  return count;
}

}  // namespace qx
