#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TVSTXMLParameters.h"
#include "VstInterface.h"

namespace qx {

class TALVSTHost;

// Optional parameter properties: Available says whether the plug-in (or its VSTXML
// description) supplies them; the other fields are 0 or empty when not.
struct TALVSTParameterCategory {
  bool Available = false;
  std::string Name;
  int32_t Index = 0;
};
struct TALVSTParameterIntegerMinMax {
  bool Available = false;
  int32_t Min = 0, Max = 0;
};
struct TALVSTParameterDisplay {
  bool Available = false;
  int32_t Index = 0;
};
struct TALVSTParameterFloatStep {
  bool Available = false;
  float Step = 0, SmallStep = 0, LargeStep = 0;
};
struct TALVSTParameterIntegerStep {
  bool Available = false;
  int32_t Step = 0, LargeStep = 0;
};
struct TALVSTParameterDefaultValue {
  bool Available = false;
  float Value = 0;
};
struct TALVSTParameterValue {
  std::string Name, Value;
};

// One plug-in parameter. Every read asks the plug-in, so the view never goes stale.
class TALVSTParameter {
 public:
  TALVSTParameter(TALVSTHost* host, int32_t index) : FHost(host), FIndex(index) {}

  int32_t Index() const { return FIndex; }
  std::string Name();
  std::string ParamLabel();
  float Value();
  // Only parameters the plug-in reports as automatable are written.
  void SetValue(float value);
  std::string AsString();
  void SetAsString(const std::string& text);
  // Hands `text` to the plug-in to read as this parameter's value; true when it took it.
  bool ReadText(const std::string& text);
  bool CanSetAsSting();
  bool CanBeAutomated();
  bool CanRamp();
  std::string Group() const { return FXMLParam ? FXMLParam->Group : std::string(); }
  int32_t NumStates() const { return FXMLParam ? FXMLParam->NumberOfStates : 0; }
  TALVSTParameterCategory Category();
  // As the plug-in describes the value: 0 continuous, 1 a switch, n a whole number of n + 1 values.
  uint32_t Steps();
  TALVSTParameterIntegerMinMax MinMax();
  TALVSTParameterDisplay Display();
  TALVSTParameterFloatStep FloatStep();
  TALVSTParameterIntegerStep IntegerStep();
  TALVSTParameterDefaultValue DefaultValue() const;
  std::vector<TALVSTParameterValue> Values() const;

  void AttachXML(const TVSTXMLParam& desc) { FXMLParam = std::make_unique<TVSTXMLParam>(desc); }
  const TVSTXMLParam* XMLParam() const { return FXMLParam.get(); }

  // Reads the two numbers of a value range text such as "[0, 0.5[".
  static std::pair<double, double> ReadRange(const std::string& text);

 private:
  bool CheckProperties();
  void ApplyCurrentValue();

  TALVSTHost* FHost;
  int32_t FIndex;
  std::unique_ptr<TVSTXMLParam> FXMLParam;
  std::string FValue;
  std::unique_ptr<vst2::VstParameterProperties> FParameterProperties;
  bool FCheckedProperties = false;
};

class TALVSTParameters {
 public:
  explicit TALVSTParameters(TALVSTHost* host) : FHost(host) {}
  size_t Count() const { return FItems.size(); }
  TALVSTParameter& operator[](size_t i) { return *FItems.at(i); }
  void Clear() { FItems.clear(); }
  void Populate(int32_t count);
  // Values kept for a plug-in that is not open yet ("StrValue"), applied at the next chance.
  std::vector<float> StoredValues();
  void SetStoredValues(const std::vector<float>& values);
  void TryApplyValues();

 private:
  TALVSTHost* FHost;
  std::vector<std::unique_ptr<TALVSTParameter>> FItems;
  std::vector<float> FStorage;
};

class TALVSTProgram {
 public:
  explicit TALVSTProgram(TALVSTHost* host) : FHost(host) {}
  int32_t ProgramIndex();
  void SetProgramIndex(int32_t index);
  size_t ProgramCount() const { return FProgramCount; }
  std::string ProgramName(int32_t index);
  std::string Name();
  void SetName(const std::string& name);
  std::string Selected();
  void SetSelected(const std::string& text);
  void Populate(int32_t count) { FProgramCount = count > 0 ? static_cast<size_t>(count) : 0; }
  void UpdateProgramIndex();

 private:
  TALVSTHost* FHost;
  int32_t FProgramIndex = -1;
  size_t FProgramCount = 0;
};

// The plug-in's declared audio inputs or outputs.
class TALVSTPins {
 public:
  TALVSTPins(TALVSTHost* host, bool outputs) : FHost(host), FOutputs(outputs) {}
  int32_t Count();
  std::string Caption(int32_t index);
  std::string ShortLabel(int32_t index);
  bool IsStereo(int32_t index);
  bool IsActive(int32_t index);
  bool UseSpeaker(int32_t index);
  int32_t GetAccessConstant() const {
    return FOutputs ? vst2::effGetOutputProperties : vst2::effGetInputProperties;
  }
  // The pin properties, or nullopt when the plug-in gives none.
  std::optional<vst2::VstPinProperties> Properties(int32_t index);

 private:
  TALVSTHost* FHost;
  bool FOutputs;
};

}  // namespace qx
