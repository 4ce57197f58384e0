#include "TALPPMMeter.h"

#include <chrono>
#include <cmath>
#include <cstring>

#include "MainThreadExecute.h"
#include "SampleCodec.h"

namespace qx {

namespace {
constexpr int64_t kMinPublishIntervalNs = 33'000'000;  // about 30 events a second
constexpr size_t kLanes = 32;  // 16-bit samples measured side by side

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
// Lane-wise extremes of `count` samples (a multiple of kLanes), written so that it vectorises.
void Extremes16(const int16_t* __restrict s, size_t count, int16_t* __restrict lo, int16_t* __restrict hi) {
  for (size_t k = 0; k < count; k += kLanes) {
    for (size_t j = 0; j < kLanes; ++j) {
      const int16_t v = s[k + j];
      lo[j] = v < lo[j] ? v : lo[j];
      hi[j] = v > hi[j] ? v : hi[j];
    }
  }
}
}  // namespace

TALPPMMeter::TALPPMMeter(std::string name)
    : TSLComponent(std::move(name)),
      FInputPin(this, "Input", TOWPinDataType::Audio,
                [this](TOWPin&, TOWOperation& op) { return Dispatch(op); }) {}

TALPPMMeter::~TALPPMMeter() {
  DisconnectPins();
  MainThreadCancel(this);
}

double TALPPMMeter::Value(int channel) const {
  return channel >= 0 && channel < kMaxChannels ? FValues[channel].load() : 0.0;
}

void TALPPMMeter::Reset() {
  for (auto& v : FValues) v = 0.0;
}

bool TALPPMMeter::Dispatch(TOWOperation& op) {
  if (auto* start = op.As<TOWStartWaveOperation>()) {
    FChannels = std::min<int>(start->Format.Channels(), kMaxChannels);
    const unsigned bits = start->Format.BitsPerSample();
    // Float streams are measured in full-scale units: a value above 1 is over 0 dBFS.
    FMax = start->Format.IsFloat() ? 1.0 : bits == 8 ? 127.0 : std::ldexp(1.0, static_cast<int>(bits) - 1) - 1;
    return true;
  }
  if (op.Kind() == TOWOperationKind::Stop) {
    Reset();
    Publish();
    return true;
  }
  if (auto* b = op.As<TOWSuppliedBufferOperation>(); b && b->Audio) Measure(*b->Audio);
  return true;
}

void TALPPMMeter::Measure(const IALAudioBuffer& buffer) {
  const int channels = std::min<int>(buffer.Channels(), kMaxChannels);
  FChannels = channels;
  const unsigned bytes = buffer.Format().BytesPerSample();
  const size_t align = buffer.Format().BlockAlign();
  const unsigned shift = 32 - 8 * bytes;
  const double seconds = double(buffer.Frames()) / std::max<uint32_t>(buffer.SampleRate(), 1);
  const double fall = std::pow(0.5, seconds * 1000.0 / std::max(HalfLife(), 1.0));
  double peaks[kMaxChannels] = {};
  const size_t frames = buffer.Frames();
  if (buffer.Format().IsFloat()) {
    for (int c = 0; c < channels; ++c) {
      const uint8_t* p = buffer.Read() + c * 4;
      float peak = 0;
      for (size_t f = 0; f < frames; ++f, p += align) {
        float v;
        std::memcpy(&v, p, 4);
        peak = std::max(peak, std::fabs(v));  // a NaN is no peak
      }
      peaks[c] = peak;
    }
  } else if (bytes == 2 && buffer.Channels() == channels && kLanes % static_cast<size_t>(channels) == 0) {
    // 16-bit with 1, 2, 4, 8, 16 or 32 channels: extremes per lane over runs of kLanes samples (the
    // compiler turns this into vector code), lane j belonging to channel j % channels.
    const auto* s16 = reinterpret_cast<const int16_t*>(buffer.Read());
    const size_t n = frames * buffer.Channels(), whole = n - n % kLanes;
    int16_t lo[kLanes] = {}, hi[kLanes] = {};
    Extremes16(s16, whole, lo, hi);
    for (size_t k = whole; k < n; ++k) {
      lo[k - whole] = std::min(lo[k - whole], s16[k]);
      hi[k - whole] = std::max(hi[k - whole], s16[k]);
    }
    for (size_t j = 0; j < kLanes; ++j) {
      double& peak = peaks[j % static_cast<size_t>(channels)];
      peak = std::max({peak, -double(lo[j]), double(hi[j])});
    }
  } else {
    for (int c = 0; c < channels; ++c) {
      const uint8_t* p = buffer.Read() + c * bytes;
      for (size_t f = 0; f < frames; ++f, p += align) {
        const int64_t v = sample::DecodeNormalized(p, bytes) >> shift;
        peaks[c] = std::max(peaks[c], double(v < 0 ? -v : v));
      }
    }
  }
  for (int c = 0; c < channels; ++c) {
    const double decayed = FValues[c].load() * fall;
    FValues[c] = std::max(peaks[c], decayed);
  }
  const int64_t now = NowNs();
  if (now - FLastPublishNs.load() >= kMinPublishIntervalNs) {
    FLastPublishNs = now;
    Publish();
  }
}

void TALPPMMeter::Publish() {
  if (!OnValueChange || FPending.exchange(true)) return;
  MainThreadExecute(this, true, [this] {
    FPending = false;
    const double max = FMax.load();
    for (int c = 0; c < Channels(); ++c) {
      if (OnValueChange) OnValueChange(this, c, FValues[c].load(), 0.0, max);
    }
  });
}

}  // namespace qx
