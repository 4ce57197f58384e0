#pragma once

#include <cstdint>
#include <functional>

#include "TSLClockGenerator.h"

namespace qx {

// A periodic timer whose OnTimer runs on a timer thread of its own (not the UI thread).
// Interval and Resolution are in milliseconds. Starting clamps Resolution into the
// timer's capabilities (1..1000000 ms) and raises Interval to at least Resolution.
// Changing Interval or Resolution while enabled restarts the
// timer with the new value.
class TMultimediaTimer {
 public:
  static constexpr uint32_t kMinPeriod = 1;
  static constexpr uint32_t kMaxPeriod = 1000000;

  TMultimediaTimer() = default;
  ~TMultimediaTimer();

  bool Enabled() const { return fEnabled; }
  uint16_t Interval() const { return fInterval; }
  uint16_t Resolution() const { return fResolution; }
  void SetEnabled(bool value);
  void SetInterval(uint16_t value);
  void SetResolution(uint16_t value);
  bool Running() const { return fTimerID != 0; }

  std::function<void(TMultimediaTimer* sender)> OnTimer;

 private:
  void Start();
  void Stop();

  uint32_t fTimerID = 0;  // non-zero while a timer runs
  bool fEnabled = false;
  uint16_t fInterval = 1000;
  uint16_t fResolution = 100;
  TSLClockGenerator clock_;
};

}  // namespace qx
