#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
  if (buffer.Format().IsFloat()) {
    const uint8_t* p = buffer.Read() + channel * 4;
    for (size_t f = 0; f < frames; ++f, p += align) {
      float v;
      std::memcpy(&v, p, 4);
      out[f] = static_cast<T>(v);
    }
    return;
  }
  detail::ByWidth(buffer.Format().BytesPerSample(), [&](auto width) {
    const uint8_t* p = buffer.Read() + channel * width;
    for (size_t f = 0; f < frames; ++f, p += align) {
      out[f] = static_cast<T>(sample::DecodeNormalized(p, width) / kFullScale);
    }
  });
}

namespace detail {

// `n` plug-in values rounded and saturated to the sample width, each as
// RoundToWidth(llrint(clamp(v, -1, 1) * 2^31)) gives it; values that are not finite
// become silence. Returns how many were not finite. Four values at a time where SSE2 is there
// (every x86-64): this runs for every sample an effect gives out, and the one-by-one form
// took most of the host's own time per block.
template <unsigned W, class T>
size_t ToPcm(const T* in, size_t n, int32_t* out) {
  size_t bad = 0, i = 0;
#if defined(__SSE2__)
  const __m128d absMask = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
  const __m128d maxFinite = _mm_set1_pd(std::numeric_limits<double>::max());
  const __m128d one = _mm_set1_pd(1.0), minusOne = _mm_set1_pd(-1.0);
  const __m128d scale = _mm_set1_pd(kFullScale), top = _mm_set1_pd(2147483647.0);
  const auto convert = [&](__m128d v) {
    const __m128d finite = _mm_cmple_pd(_mm_and_pd(v, absMask), maxFinite);  // false for NaN
    bad += (0x0112u >> (4 * _mm_movemask_pd(finite))) & 0xF;                 // lanes not finite
    v = _mm_min_pd(_mm_max_pd(_mm_and_pd(v, finite), minusOne), one);
    // Rounded in the current mode, as llrint rounds; +1.0 (2^31) saturates one below, which
    // every width stores as its own top value all the same.
    return _mm_cvtpd_epi32(_mm_min_pd(_mm_mul_pd(v, scale), top));
  };
  for (; i + 4 <= n; i += 4) {
    __m128i lo, hi;
    if constexpr (std::is_same_v<T, float>) {
      const __m128 f = _mm_loadu_ps(in + i);
      lo = convert(_mm_cvtps_pd(f));
      hi = convert(_mm_cvtps_pd(_mm_movehl_ps(f, f)));
    } else {
      lo = convert(_mm_loadu_pd(in + i));
      hi = convert(_mm_loadu_pd(in + i + 2));
    }
    __m128i x = _mm_unpacklo_epi64(lo, hi);
    if constexpr (W < 4) {
      constexpr int shift = 32 - 8 * W;  // rounded half up, as RoundToWidth does
      x = _mm_add_epi32(_mm_srai_epi32(x, shift), _mm_and_si128(_mm_srai_epi32(x, shift - 1), _mm_set1_epi32(1)));
      const __m128i topv = _mm_set1_epi32((1 << (8 * W - 1)) - 1);
      const __m128i over = _mm_cmpgt_epi32(x, topv);
      x = _mm_or_si128(_mm_and_si128(over, topv), _mm_andnot_si128(over, x));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), x);
  }
#endif
  for (; i < n; ++i) {
    double v = static_cast<double>(in[i]);
    if (!std::isfinite(v)) {
      v = 0;
      ++bad;
    }
    out[i] = static_cast<int32_t>(sample::RoundToWidth(W, std::llrint(std::clamp(v, -1.0, 1.0) * kFullScale)));
  }
  return bad;
}

}  // namespace detail

// `in` (buffer.Frames() values) into channel `channel` of `buffer`: as they are into float
// (above full scale, and values that are not finite, too: the host silences and counts those
// where the block goes out), rounded and saturated at full scale into integer PCM, where values
// that are not finite become silence. Returns how many were not finite.
template <class T>
size_t WriteChannel(IALAudioBuffer& buffer, unsigned channel, const T* in) {
  if (channel >= buffer.Channels()) return 0;
  const size_t frames = buffer.Frames();
  const size_t align = buffer.Format().BlockAlign();
  if (buffer.Format().IsFloat()) {
    size_t bad = 0;
    uint8_t* p = buffer.Write() + channel * 4;
    for (size_t f = 0; f < frames; ++f, p += align) {
      const auto v = static_cast<float>(in[f]);
      bad += !std::isfinite(v);
      std::memcpy(p, &v, 4);
    }
    return bad;
  }
  return detail::ByWidth(buffer.Format().BytesPerSample(), [&](auto width) {
    // Copied here: a store through a byte pointer may alias anything, and a frame step read
    // back from memory after every sample stored would chain each store to the next.
    const size_t step = align, total = frames;
    constexpr size_t kChunk = 256;
    int32_t pcm[kChunk];
    size_t bad = 0;
    uint8_t* p = buffer.Write() + channel * width;
    for (size_t at = 0; at < total; at += kChunk) {
      const size_t n = std::min(kChunk, total - at);
      bad += detail::ToPcm<decltype(width)::value>(in + at, n, pcm);
      for (size_t i = 0; i < n; ++i, p += step) sample::StoreAtWidth(p, width, pcm[i]);
    }
    return bad;
  });
}

}  // namespace qx::plugin_io
