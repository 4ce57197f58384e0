#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "TOWPin.h"
#include "TSLComponent.h"

namespace qx {

// (sender, channel, value, min, max): value and max in sample units of the stream.
using TALMeterValueChangeEvent =
    std::function<void(TSLComponent* sender, int channel, double value, double min, double max)>;

// Peak programme meter: per channel, the block peak with a fall-back of half its value every
// HalfLife milliseconds. Value changes reach the UI thread at most about 30 times a second,
// always with the latest values (never a backlog).
class TALPPMMeter : public TSLComponent {
 public:
  static constexpr int kMaxChannels = 32;

  explicit TALPPMMeter(std::string name = "PPMMeter");
  ~TALPPMMeter() override;

  TOWSinkPin& InputPin() { return FInputPin; }
  double HalfLife() const { return FHalfLife.load(); }  // milliseconds
  void SetHalfLife(double ms) { FHalfLife = ms; }
  int Channels() const { return FChannels.load(); }
  double Value(int channel) const;
  // [ui-thread] Zeroes every channel.
  void Reset();

  TALMeterValueChangeEvent OnValueChange;

 private:
  bool Dispatch(TOWOperation& op);
  void Measure(const IALAudioBuffer& buffer);
  void Publish();

  TOWSinkPin FInputPin;
  std::atomic<double> FHalfLife{100.0};
  std::atomic<int> FChannels{0};
  std::atomic<double> FMax{32767.0};
  std::atomic<double> FValues[kMaxChannels] = {};
  std::atomic<bool> FPending{false};
  std::atomic<int64_t> FLastPublishNs{0};
};

}  // namespace qx
