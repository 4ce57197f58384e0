#pragma once

#include <atomic>

#include "TALMultiInputComponent.h"

namespace qx {

enum class TALVSTPrecision : uint8_t { vstp32, vstp64 };

// What the VST 2 and VST 3 hosts share: the multi-input base with one input and one output
// pin by default, Enabled and Precision. Enabled is also read on the audio thread, so it is
// kept in an atomic beside the property.
class TALVSTBasicHost : public TALMultiInputComponent {
 public:
  explicit TALVSTBasicHost(std::string name);

  bool Enabled() const { return FEnabledFlag.load(); }
  void SetEnabled(bool value);
  TALVSTPrecision Precision() const { return GetProperty(FPrecision); }
  void SetPrecision(TALVSTPrecision p) { SetProperty(FPrecision, p); }

 protected:
  virtual void FileNameChanged() = 0;
  virtual void DoEnabledChange() = 0;

  bool FEnabled = true;
  std::atomic<bool> FEnabledFlag{true};
  TALVSTPrecision FPrecision = TALVSTPrecision::vstp32;
};

}  // namespace qx
