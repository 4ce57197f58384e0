#include "ConvertBuffers.h"

#include <algorithm>
#include <cstring>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "SampleCodec.h"

namespace qx {

namespace {

// Output frames kept in reserve between blocks (0.7 ms at 44.1 kHz). The block-count
// rounding moves the reserve by under one frame per block and the trim brings it back; the
// headroom covers streams of tiny blocks, where the trim needs several blocks to act.
constexpr long kReserve = 32;
// Output frames over which one trim is spread: short enough to follow the reserve, long
// enough that a one-frame trim is a pitch change of well under one percent.
constexpr long kTrimSpan = 256;
constexpr float kFromNormalized = 1.0f / 2147483648.0f;

}  // namespace

struct TALBufferConverter::Impl {
  SwrContext* swr = nullptr;
  uint32_t inRate = 0, outRate = 0;
  unsigned channels = 0;
  bool primed = false;
  uint64_t underruns = 0;
  size_t latency = 0;
  std::vector<std::vector<float>> in, out, reserve;
  std::vector<float*> outPtrs;
  std::vector<const float*> inPtrs;

  ~Impl() { swr_free(&swr); }

  void Open(uint32_t inR, uint32_t outR, unsigned ch) {
    swr_free(&swr);
    inRate = inR;
    outRate = outR;
    channels = ch;
    primed = false;
    latency = 0;
    in.assign(ch, {});
    out.assign(ch, {});
    reserve.assign(ch, {});
    inPtrs.assign(ch, nullptr);
    outPtrs.assign(ch, nullptr);
    // The converter resamples only: channel mapping is done afterwards, so any channel
    // order will do as long as input and output agree.
    AVChannelLayout layout;
    av_channel_layout_default(&layout, static_cast<int>(ch));
    int err = swr_alloc_set_opts2(&swr, &layout, AV_SAMPLE_FMT_FLTP, static_cast<int>(outR),
                                  &layout, AV_SAMPLE_FMT_FLTP, static_cast<int>(inR), 0, nullptr);
    av_channel_layout_uninit(&layout);
    if (err >= 0) err = swr_init(swr);
    if (err < 0) {
      swr_free(&swr);
      throw std::runtime_error("ConvertBuffers: cannot set up the resampler for " +
                               std::to_string(ch) + " channels, " + std::to_string(inR) +
                               " -> " + std::to_string(outR) + " Hz");
    }
  }
};

TALBufferConverter::TALBufferConverter() : impl_(std::make_unique<Impl>()) {}
TALBufferConverter::~TALBufferConverter() = default;

size_t TALBufferConverter::OutputFrames(size_t inFrames, uint32_t inRate, uint32_t outRate) {
  if (inRate == 0) return 0;
  const uint64_t num = uint64_t{inFrames} * outRate * 2 + inRate;
  return static_cast<size_t>(num / (uint64_t{inRate} * 2));
}

void TALBufferConverter::Reset() {
  swr_free(&impl_->swr);
  impl_->inRate = impl_->outRate = 0;
  impl_->channels = 0;
}

uint64_t TALBufferConverter::Underruns() const { return impl_->underruns; }
size_t TALBufferConverter::LatencyFrames() const { return impl_->latency; }

void TALBufferConverter::Convert(const IALAudioBuffer& src, IALAudioBuffer& dst) {
  const uint32_t inRate = src.SampleRate(), outRate = dst.SampleRate();
  const size_t n = src.Frames();
  const size_t m = OutputFrames(n, inRate, outRate);
  if (inRate == outRate) {
    dst.SetFrames(n);
    src.CopyFramesTo(0, n, dst, 0);
    return;
  }
  Impl& s = *impl_;
  const unsigned ch = src.Channels();
  if (!s.swr || s.inRate != inRate || s.outRate != outRate || s.channels != ch) {
    s.Open(inRate, outRate, ch);
  }

  // Integer PCM to float planes.
  const unsigned bytes = src.Format().BytesPerSample(), layout = src.Format().SampleLayout();
  const size_t align = src.Format().BlockAlign();
  for (unsigned c = 0; c < ch; ++c) {
    auto& plane = s.in[c];
    plane.resize(n);
    const uint8_t* p = src.Read() + c * bytes;
    if (layout == sample::kFloat32) {
      for (size_t f = 0; f < n; ++f, p += align) std::memcpy(&plane[f], p, 4);
    } else {
      for (size_t f = 0; f < n; ++f, p += align) {
        plane[f] = static_cast<float>(sample::DecodeNormalized(p, bytes)) * kFromNormalized;
      }
    }
    s.inPtrs[c] = plane.data();
  }

  // Trim the ratio so that, after this block takes its m frames, the reserve is back at its
  // target: what it lacks now plus what this block's rounding takes beyond the exact ratio.
  if (s.primed && m > 0) {
    const auto level = static_cast<long>(s.reserve[0].size());
    const double rounding = double(m) - double(n) * outRate / inRate;
    const long span = std::max(static_cast<long>(m), kTrimSpan);
    const long delta =
        std::clamp(std::lround(double(kReserve - level) + rounding), -span / 8, span / 8);
    swr_set_compensation(s.swr, static_cast<int>(delta), delta ? static_cast<int>(span) : 0);
  }

  const int cap = swr_get_out_samples(s.swr, static_cast<int>(n)) + 16;
  for (unsigned c = 0; c < ch; ++c) {
    s.out[c].resize(static_cast<size_t>(cap));
    s.outPtrs[c] = s.out[c].data();
  }
  const int produced =
      swr_convert(s.swr, reinterpret_cast<uint8_t**>(s.outPtrs.data()), cap,
                  reinterpret_cast<const uint8_t**>(s.inPtrs.data()), static_cast<int>(n));
  const size_t got = produced > 0 ? static_cast<size_t>(produced) : 0;
  for (unsigned c = 0; c < ch; ++c) {
    s.reserve[c].insert(s.reserve[c].end(), s.out[c].begin(), s.out[c].begin() + got);
  }

  if (!s.primed) {
    // The resampler holds back the frames its filter still needs; lead the stream with
    // that much silence (plus the reserve) so every block can be served in full.
    s.primed = true;
    const size_t have = s.reserve[0].size();
    const size_t target = m + static_cast<size_t>(kReserve);
    if (have < target) {
      const size_t lead = target - have;
      for (auto& r : s.reserve) r.insert(r.begin(), lead, 0.0f);
      s.latency = lead;
    }
  }
  if (s.reserve[0].size() < m) {
    ++s.underruns;
    for (auto& r : s.reserve) r.resize(m, 0.0f);
  }

  WriteReserve(dst, m);
}

void TALBufferConverter::Drain(IALAudioBuffer& dst) {
  Impl& s = *impl_;
  if (!s.swr || !s.primed) {
    dst.SetFrames(0);
    Reset();
    return;
  }
  const size_t m = s.latency;
  for (;;) {
    const int cap = std::max(swr_get_out_samples(s.swr, 0), 0) + 16;
    for (unsigned c = 0; c < s.channels; ++c) {
      s.out[c].resize(static_cast<size_t>(cap));
      s.outPtrs[c] = s.out[c].data();
    }
    const int produced =
        swr_convert(s.swr, reinterpret_cast<uint8_t**>(s.outPtrs.data()), cap, nullptr, 0);
    if (produced <= 0) break;
    for (unsigned c = 0; c < s.channels; ++c) {
      s.reserve[c].insert(s.reserve[c].end(), s.out[c].begin(), s.out[c].begin() + produced);
    }
  }
  for (auto& r : s.reserve) r.resize(std::max(r.size(), m), 0.0f);
  WriteReserve(dst, m);
  Reset();
}

void TALBufferConverter::WriteReserve(IALAudioBuffer& dst, size_t m) {
  // Float planes to the output: channel mapping and width.
  Impl& s = *impl_;
  const unsigned ch = s.channels;
  dst.SetFrames(m);
  const unsigned dch = dst.Channels();
  const unsigned dbytes = dst.Format().BytesPerSample(), dlayout = dst.Format().SampleLayout();
  const size_t dalign = dst.Format().BlockAlign();
  for (unsigned c = 0; c < dch; ++c) {
    const int from = sample::SourceChannel(c, ch, dch);
    uint8_t* p = dst.Write() + c * dbytes;
    for (size_t f = 0; f < m; ++f, p += dalign) {
      double v = 0;
      if (from >= 0) {
        v = s.reserve[static_cast<size_t>(from)][f];
      } else if (from == sample::kMixAll) {
        for (unsigned k = 0; k < ch; ++k) v += s.reserve[k][f];
        v /= ch;
      }
      sample::EncodeUnit(p, dlayout, v);
    }
  }
  for (auto& r : s.reserve) r.erase(r.begin(), r.begin() + static_cast<ptrdiff_t>(m));
}

TALAudioBufferRef ConvertBuffers(TALBufferConverter& state, const IALAudioBuffer& in,
                                 const TALWaveFormatExtensible& format) {
  auto out = IALAudioBuffer::Create(format, 0);
  state.Convert(in, *out);
  return out;
}

}  // namespace qx
