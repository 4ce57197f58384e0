#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace qx {

// Periodic ticks on a thread of their own, on the monotonic clock. Ticks keep to absolute
// deadlines, so the average rate does not drift with the time the callback takes; after a
// stall of more than a few periods the clock resynchronises instead of firing a burst.
// Stop() may be called from inside OnTick.
class TSLClockGenerator {
 public:
  TSLClockGenerator();
  ~TSLClockGenerator();
  TSLClockGenerator(const TSLClockGenerator&) = delete;
  TSLClockGenerator& operator=(const TSLClockGenerator&) = delete;

  // Period in 100-ns units; at least 1. A change takes effect at the next tick.
  void SetPeriod(int64_t period100ns);
  int64_t Period() const;

  // Runs on the clock thread with the tick number (0, 1, ...). Set before Start().
  std::function<void(uint64_t tick)> OnTick;

  // [any-thread] Starting a running clock or stopping a stopped one does nothing. Stop()
  // waits for a running tick to end unless called from the tick itself.
  void Start();
  void Stop();
  bool Running() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qx
