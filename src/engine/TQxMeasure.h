#pragma once

#include <memory>
#include <string>

#include "Measure.h"
#include "TALVSTBasicHost.h"

namespace qx {

class TQxSession;

// A measurement of the loaded effect: its plug-in loaded once more (in a process of its own,
// or in this one as the session hosts effects), given the loaded one's current settings, and
// test signals rendered through it offline. The effect the person hears is not touched.
class TQxMeasurement {
 public:
  TQxMeasurement();
  ~TQxMeasurement();
  TQxMeasurement(const TQxMeasurement&) = delete;
  TQxMeasurement& operator=(const TQxMeasurement&) = delete;
  // [ui-thread] Makes and prepares the measuring effect for `request` (its rate); false with
  // the reason.
  bool Start(TQxSession& session, const measure::TRequest& request, std::string& error);
  // [any-thread, once after Start] The renders and their analysis; `progress` hears 0..1 on
  // this thread. The window runs it on a thread of its own.
  bool Run(const std::function<void(double)>& progress, std::string& error);
  // [ui-thread] Lets go of the measuring effect.
  // After Run: whether the measured effect crashed, hung or refused (not just gave nothing to measure).
  bool EffectStopped() const { return !FFault.empty() || (FHost && FHost->Faulting()); }
  void Finish();
  const measure::TReport& Report() const { return FReport; }
  // The effect as the report names it: a JSON object (format, path, identifier, name, maker,
  // category, settings).
  const std::string& Identity() const { return FIdentity; }

 private:
  bool Process(const std::vector<double>& in, std::vector<std::vector<double>>& out, std::string& error);
  std::unique_ptr<TALVSTBasicHost> FHost;
  measure::TRequest FRequest;
  measure::TReport FReport;
  std::string FIdentity, FSettingsFile;
  std::string FFault;  // how the measuring effect stopped, as its host told it
  uint64_t FNonFiniteBefore = 0;  // the host's count of non-finite samples before the measurement
  struct TPins;
  std::unique_ptr<TPins> FPins;
};

}  // namespace qx
