/*
 * Keeps a decaying peak level for each channel of the audio reaching its input pin and reports the
 * levels on the main thread. A start operation sets the channel count and full scale, each buffer
 * is measured as it arrives, and a stop clears the levels. Measuring and reporting meet only in
 * atomic values, so neither waits for the other.
 */
#include "TALPPMMeter.h"

#include <chrono>
#include <cmath>

#include "MainThreadExecute.h"
#include "SampleCodec.h"

namespace qx {

namespace {
constexpr int64_t kMinPublishIntervalNs = 33'000'000;  // about 30 events a second

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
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
    // Full scale is the largest positive sample: 32767 for 16 bits, 8388607 for 24.
    FMax = bits == 8 ? 127.0 : std::ldexp(1.0, static_cast<int>(bits) - 1) - 1;
    return true;
  }
  if (op.Kind() == TOWOperationKind::Stop) {
    Reset();
    // Bypasses the rate limit in Measure, so the meter drops to zero without waiting for another
    // buffer.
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
  // The level halves every HalfLife milliseconds however long the buffers are: 480 frames at 48000
  // Hz last 10 ms, so a half-life of 20 gives a factor of about 0.707.
  const double fall = std::pow(0.5, seconds * 1000.0 / std::max(HalfLife(), 1.0));
  for (int c = 0; c < channels; ++c) {
    int64_t peak = 0;
    const uint8_t* p = buffer.Read() + c * bytes;
    if (bytes == 2) {
      const auto* s16 = reinterpret_cast<const int16_t*>(p);
      const size_t stride = align / 2;
      int32_t lo = 0, hi = 0;
      for (size_t f = 0; f < buffer.Frames(); ++f) {
        lo = std::min<int32_t>(lo, s16[f * stride]);
        hi = std::max<int32_t>(hi, s16[f * stride]);
      }
      // Negated in 64 bits, so -32768 becomes 32768 without overflow.
      peak = std::max<int64_t>(-int64_t{lo}, hi);
    } else {
      for (size_t f = 0; f < buffer.Frames(); ++f, p += align) {
        // The shift returns the value to the sample's own width, by 8 bits for 3-byte samples.
        const int64_t v = sample::DecodeNormalized(p, bytes) >> shift;
        peak = std::max(peak, v < 0 ? -v : v);
      }
    }
    const double decayed = FValues[c].load() * fall;
    // A louder peak shows at once; a quieter one only slows the fall.
    FValues[c] = std::max(double(peak), decayed);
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
    // Cleared before the levels are read, so a later change can queue another report.
    FPending = false;
    const double max = FMax.load();
    for (int c = 0; c < Channels(); ++c) {
      if (OnValueChange) OnValueChange(this, c, FValues[c].load(), 0.0, max);
    }
  });
}

}  // namespace qx
