#include "TALSpectrumTap.h"

#include <algorithm>
#include <cmath>

#include "IALAudioBuffer.h"

namespace qx {

TALSpectrumTap::TALSpectrumTap(std::string name)
    : TSLComponent(std::move(name)),
      FInputPin(this, "Input", TOWPinDataType::Audio, [this](TOWPin&, TOWOperation& op) { return Dispatch(op); }),
      FRing(new std::atomic<float>[kRingSize]) {
  for (size_t i = 0; i < kRingSize; ++i) FRing[i].store(0.0f, std::memory_order_relaxed);
}

TALSpectrumTap::~TALSpectrumTap() { DisconnectPins(); }

bool TALSpectrumTap::Dispatch(TOWOperation& op) {
  if (auto* start = op.As<TOWStartWaveOperation>()) {
    FRate.store(start->Format.SampleRate(), std::memory_order_relaxed);
    return true;
  }
  if (!FWatched.load(std::memory_order_relaxed)) return true;
  auto* b = op.As<TOWSuppliedBufferOperation>();
  if (!b || !b->Audio) return true;
  const IALAudioBuffer& buffer = *b->Audio;
  FRate.store(buffer.SampleRate(), std::memory_order_relaxed);
  const unsigned channels = std::max(1u, static_cast<unsigned>(buffer.Channels()));
  const double scale = 1.0 / channels;
  uint64_t at = FWritten.load(std::memory_order_relaxed);
  for (size_t f = 0; f < buffer.Frames(); ++f, ++at) {
    double sum = 0;
    for (unsigned c = 0; c < channels; ++c) sum += buffer.GetValue(f, c);
    FRing[at % kRingSize].store(static_cast<float>(sum * scale), std::memory_order_relaxed);
  }
  FWritten.store(at, std::memory_order_release);
  return true;
}

bool TALSpectrumTap::Snapshot(std::vector<float>& out, size_t n) const {
  n = std::min(n, kRingSize);
  const uint64_t end = FWritten.load(std::memory_order_acquire);
  if (end == 0) return false;
  out.resize(n);
  // Samples not yet written read as silence.
  for (size_t i = 0; i < n; ++i) {
    const uint64_t k = end - n + i;
    out[i] = end < n - i ? 0.0f : FRing[k % kRingSize].load(std::memory_order_relaxed);
  }
  return true;
}

}  // namespace qx
