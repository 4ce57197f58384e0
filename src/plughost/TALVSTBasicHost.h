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
  // [ui-thread] Why the last load or open failed: the step and what the system or the
  // plug-in answered. Failures that go to OnError are recorded here too; empty after success.
  const std::string& LoadError() const { return FLoadError; }

 protected:
  // Records why loading failed and returns false, so a failing step reads `return Fail(...)`.
  bool LoadFailed(std::string why) {
    FLoadError = std::move(why);
    return false;
  }
  std::string FLoadError;
  virtual void FileNameChanged() = 0;
  virtual void DoEnabledChange() = 0;

  bool FEnabled = true;
  std::atomic<bool> FEnabledFlag{true};
  TALVSTPrecision FPrecision = TALVSTPrecision::vstp32;
};

}  // namespace qx
