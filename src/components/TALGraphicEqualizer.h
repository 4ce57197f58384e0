#pragma once

#include <array>
#include <atomic>

#include "TOWPin.h"
#include "TSLComponent.h"

namespace qx {

// Ten-band graphic equaliser (31.25 Hz to 16 kHz, an octave apart). Each band is a cascade of
// Order peaking sections sharing the band's gain. With every gain at 0 dB the buffers pass
// untouched, sample for sample. Gains may change while audio runs; the audio thread picks
// them up at its next block.
class TALGraphicEqualizer : public TSLComponent {
 public:
  static constexpr int kBands = 10;
  static constexpr int kMaxOrder = 8;
  static constexpr int kMaxChannels = 32;
  static constexpr std::array<double, kBands> kFrequencies = {31.25, 62.5, 125, 250, 500,
                                                              1000,  2000, 4000, 8000, 16000};

  explicit TALGraphicEqualizer(std::string name = "GraphicEQ");
  ~TALGraphicEqualizer() override;

  TOWSinkPin& InputPin() { return FInputPin; }
  TOWSourcePin& OutputPin() { return FOutputPin; }
  double Gain(int band) const { return FGains.at(static_cast<size_t>(band)).load(); }
  void SetGain(int band, double dB);
  int Order() const { return FOrder.load(); }
  void SetOrder(int order);

 private:
  struct Section {
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  };
  bool Dispatch(TOWOperation& op);
  void Design();
  bool Flat() const;
  void Process(const IALAudioBuffer& in);

  TOWSinkPin FInputPin;
  TOWSourcePin FOutputPin;
  std::array<std::atomic<double>, kBands> FGains{};
  std::atomic<int> FOrder{5};
  std::atomic<bool> FDirty{true};

  // Audio-thread state.
  uint32_t FRate = 0;
  Section FSections[kBands][kMaxOrder];
  bool FActive[kBands] = {};
  double FState[kMaxChannels][kBands][kMaxOrder][2] = {};
  TALAudioBufferRef FWork;
};

}  // namespace qx
