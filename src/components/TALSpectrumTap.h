#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "TOWPin.h"
#include "TSLComponent.h"

namespace qx {

// Keeps the last moments of what passes its input (channels averaged to one) for a spectrum
// display to read at its own pace. The stream's thread only writes into a fixed ring; a
// reader takes a copy of the newest samples whenever it likes, without a lock. Nothing is
// kept while nobody watches (the command line's play, a hidden display): then a block costs
// one flag read.
class TALSpectrumTap : public TSLComponent {
 public:
  static constexpr size_t kRingSize = 16384;

  explicit TALSpectrumTap(std::string name = "SpectrumTap");
  ~TALSpectrumTap() override;

  TOWSinkPin& InputPin() { return FInputPin; }
  // [any-thread] Whether a display reads the ring; off, blocks pass without being kept.
  void SetWatched(bool watched) { FWatched.store(watched, std::memory_order_relaxed); }
  bool Watched() const { return FWatched.load(std::memory_order_relaxed); }
  // [any-thread] The newest `n` samples (-1..1), oldest first, into `out`; false before any.
  bool Snapshot(std::vector<float>& out, size_t n) const;
  uint32_t SampleRate() const { return FRate.load(std::memory_order_relaxed); }
  // [any-thread] Samples seen since the stream began (a reader tells new sound from old).
  uint64_t Written() const { return FWritten.load(std::memory_order_acquire); }

 private:
  bool Dispatch(TOWOperation& op);

  TOWSinkPin FInputPin;
  std::unique_ptr<std::atomic<float>[]> FRing;
  std::atomic<uint64_t> FWritten{0};
  std::atomic<uint32_t> FRate{0};
  std::atomic<bool> FWatched{false};
};

}  // namespace qx
