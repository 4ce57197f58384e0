#pragma once

#include <atomic>

#include "TOWPin.h"
#include "TSLComponent.h"

namespace qx {

// Enabled, everything passes. Disabled, audio buffers are dropped and pulls from below are
// not passed up (there is no point pulling audio that would be dropped); stream starts,
// stops and the pump negotiation still pass, so downstream keeps a true picture of the
// stream.
class TALSwitch : public TSLComponent {
 public:
  explicit TALSwitch(std::string name = "Switch");
  ~TALSwitch() override;

  TOWSinkPin& InputPin() { return FInputPin; }
  TOWSourcePin& OutputPin() { return FOutputPin; }
  bool Enabled() const { return FEnabled.load(); }
  void SetEnabled(bool value) { FEnabled = value; }

 private:
  TOWSinkPin FInputPin;
  TOWSourcePin FOutputPin;
  std::atomic<bool> FEnabled{true};
};

}  // namespace qx
