#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Vst3Interface.h"

namespace qx {

class TALVST3Host;

// A parameter value as the edit controller sees it: normalised (0..1), plain and as text.
// Every read asks the controller; without an instantiated plug-in it reads 0. Value objects
// must not outlive their host.
class TALVST3ParameterReadOnlyValue {
 public:
  TALVST3ParameterReadOnlyValue(TALVST3Host* host, vst3::ParamID id,
                                std::function<double()> getter)
      : FHost(host), FID(id), FGetter(std::move(getter)) {}
  virtual ~TALVST3ParameterReadOnlyValue() = default;
  double Normalized() const { return FGetter(); }
  double Value() const;
  std::string AsString() const;

 protected:
  TALVST3Host* FHost;
  vst3::ParamID FID;
  std::function<double()> FGetter;
};

class TALVST3ParameterReadOnlyConstValue : public TALVST3ParameterReadOnlyValue {
 public:
  TALVST3ParameterReadOnlyConstValue(TALVST3Host* host, vst3::ParamID id, double normalized)
      : TALVST3ParameterReadOnlyValue(host, id, [normalized] { return normalized; }) {}
};

// The current value: settable. A value set here reaches the controller and, with the next
// block, the processor.
class TALVST3ParameterValue : public TALVST3ParameterReadOnlyValue {
 public:
  TALVST3ParameterValue(TALVST3Host* host, vst3::ParamID id);
  void SetNormalized(double v) { FSetter(v); }
  void SetValue(double plain);
  // What the plug-in makes of `text`; false, nothing set, when it cannot read it.
  bool SetAsString(const std::string& text);

 private:
  std::function<void(double)> FSetter;
};

using TALVST3ParameterValues = std::vector<std::shared_ptr<TALVST3ParameterReadOnlyValue>>;

class TALVST3Parameter {
 public:
  TALVST3Parameter(TALVST3Host* host, int32_t index, const vst3::ParameterInfo& info);

  int32_t Index() const { return FIndex; }
  vst3::ParamID ID() const { return FID; }
  const std::string& Title() const { return FTitle; }
  const std::string& ShortTitle() const { return FShortTitle; }
  const std::string& Units() const { return FUnits; }
  int32_t UnitID() const { return FUnitID; }
  int32_t Flags() const { return FFlags; }
  bool CanAutomate() const { return FFlags & 0x1; }
  bool IsReadOnly() const { return FFlags & 0x2; }
  bool IsWrapAround() const { return FFlags & 0x4; }
  bool IsList() const { return FFlags & 0x8; }
  bool IsProgramChange() const { return FFlags & 0x8000; }
  bool IsBypass() const { return FFlags & 0x10000; }

  TALVST3ParameterValue& Value() { return *FValue; }
  const TALVST3ParameterReadOnlyConstValue& DefaultValue() const { return *FDefaultValue; }
  const TALVST3ParameterReadOnlyConstValue& Min() const { return *FMin; }
  const TALVST3ParameterReadOnlyConstValue& Max() const { return *FMax; }
  // For a parameter of n steps, the n + 1 values k / n; empty for a continuous one.
  const TALVST3ParameterValues& Values() const { return FValues; }
  std::shared_ptr<TALVST3ParameterValue> ValueRef() const { return FValue; }
  // Described alike: same place, identifier, titles, units, flags and steps.
  bool SameAs(const TALVST3Parameter& o) const {
    return FIndex == o.FIndex && FID == o.FID && FTitle == o.FTitle &&
           FShortTitle == o.FShortTitle && FUnits == o.FUnits && FUnitID == o.FUnitID &&
           FFlags == o.FFlags && FValues.size() == o.FValues.size() &&
           FDefaultNormValue == o.FDefaultNormValue;
  }

 private:
  int32_t FIndex;
  vst3::ParamID FID;
  std::string FTitle, FShortTitle, FUnits;
  double FDefaultNormValue;
  int32_t FUnitID;
  int32_t FFlags;
  std::shared_ptr<TALVST3ParameterValue> FValue;
  std::shared_ptr<TALVST3ParameterReadOnlyConstValue> FDefaultValue, FMin, FMax;
  TALVST3ParameterValues FValues;
};

// The edit controller's parameters, read when the plug-in opens. Count and Items open the
// plug-in first.
class TALVST3Parameters {
 public:
  explicit TALVST3Parameters(TALVST3Host* host) : FHost(host) {}
  size_t Count();
  TALVST3Parameter& Items(size_t index);
  TALVST3Parameter* Find(vst3::ParamID id);

  void PopulateParams();
  // [ui-thread] Reads the list again after the plug-in said it changed.
  void RefreshParams();
  void ClearParams();
  // The values kept with a stored form ("StrValue"): written from the live parameters when
  // the plug-in opens, else the values read before; read values are kept, not applied.
  std::vector<double> StoredValues();
  void ReadStoredValues(std::vector<double> values) { FStorage = std::move(values); }
  void Assign(const TALVST3Parameters& other) { FStorage = other.FStorage; }

 private:
  TALVST3Host* FHost;
  std::vector<std::unique_ptr<TALVST3Parameter>> FItems;
  std::vector<double> FStorage;
};

}  // namespace qx
