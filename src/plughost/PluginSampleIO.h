#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <type_traits>

#include "IALAudioBuffer.h"
#include "SampleCodec.h"

namespace qx::plugin_io {

// Effect plug-ins work on one floating-point block per channel with full scale at +-1.0;
// the graph carries interleaved integer PCM of any width. Both effect hosts convert through
// here, so a sample means the same level to either kind of plug-in.
constexpr double kFullScale = 2147483648.0;  // normalised 32-bit samples, see SampleCodec.h

namespace detail {

// Calls `loop` with the sample width as a constant: each width gets a loop of its own, with no
// decision per sample (these loops run for every sample an effect sees).
template <class Loop>
auto ByWidth(unsigned bytes, Loop&& loop) {
  switch (bytes) {
    case 1:
      return loop(std::integral_constant<unsigned, 1>{});
    case 2:
      return loop(std::integral_constant<unsigned, 2>{});
    case 3:
      return loop(std::integral_constant<unsigned, 3>{});
    default:
      return loop(std::integral_constant<unsigned, 4>{});
  }
}

}  // namespace detail

// Channel `channel` of `buffer` into `out` (buffer.Frames() values); silence when the buffer
// has no such channel. 8-bit samples are centred on 0.
template <class T>
void ReadChannel(const IALAudioBuffer& buffer, unsigned channel, T* out) {
  const size_t frames = buffer.Frames();
  if (channel >= buffer.Channels()) {
    std::fill_n(out, frames, T{0});
    return;
  }
  const size_t align = buffer.Format().BlockAlign();
  detail::ByWidth(buffer.Format().BytesPerSample(), [&](auto width) {
    const uint8_t* p = buffer.Read() + channel * width;
    for (size_t f = 0; f < frames; ++f, p += align) {
      out[f] = static_cast<T>(sample::DecodeNormalized(p, width) / kFullScale);
    }
  });
}

// `in` (buffer.Frames() values) into channel `channel` of `buffer`, rounded and saturated at
// full scale; values that are not finite become silence. Returns how many were not finite.
template <class T>
size_t WriteChannel(IALAudioBuffer& buffer, unsigned channel, const T* in) {
  if (channel >= buffer.Channels()) return 0;
  const size_t frames = buffer.Frames();
  const size_t align = buffer.Format().BlockAlign();
  return detail::ByWidth(buffer.Format().BytesPerSample(), [&](auto width) {
    size_t bad = 0;
    uint8_t* p = buffer.Write() + channel * width;
    for (size_t f = 0; f < frames; ++f, p += align) {
      double v = static_cast<double>(in[f]);
      if (!std::isfinite(v)) {
        v = 0;
        ++bad;
      }
      v = std::clamp(v, -1.0, 1.0);
      sample::EncodeNormalized(p, width, std::llrint(v * kFullScale));
    }
    return bad;
  });
}

}  // namespace qx::plugin_io
