/*
 * Presents an effect's numbered parameters, programs and pins as objects that read and write
 * through the host. A parameter's facts come from an attached XML description, from the effect's
 * property record, which is fetched once and kept, or from its plain text calls. A text becomes a
 * value through the XML ranges, the effect's own text reader or a number. Parameter values and the
 * program index can be held here while no effect is open, and are passed on when there is one.
 */
#include "TALVSTParameters.h"
#include "CopyText.h"

#include <clocale>
#include <cstdio>
#include <cstring>

#include "TALVSTHost.h"

namespace qx {

using namespace vst2;

namespace {

// A number in the "C" style, with the user's decimal separator accepted as well.
bool ParseFloat(const std::string& text, double& out) {
  std::string t = text;
  const char* sep = std::localeconv()->decimal_point;
  if (sep && *sep && *sep != '.') {
    for (auto& ch : t) {
      if (ch == *sep) ch = '.';
    }
  }
  char* end = nullptr;
  out = std::strtod(t.c_str(), &end);
  // The whole text has to be a number: "12x" and an empty text are refused. The output is written
  // even then, so callers must look at the result first.
  return end && end != t.c_str() && *end == 0;
}

}  // namespace

// ---- TALVSTParameter ----

bool TALVSTParameter::CheckProperties() {
  if (FParameterProperties) return true;
  if (FCheckedProperties) return false;
  // Set ahead of the call so that a refusal is remembered too and the effect is asked once per
  // object. Populate makes new objects, which ask again.
  FCheckedProperties = true;
  VstParameterProperties props{};
  if (FHost->VstDispatch(effGetParameterProperties, FIndex, 0, &props) != 1) return false;
  FParameterProperties = std::make_unique<VstParameterProperties>(props);
  return true;
}

std::string TALVSTParameter::Name() {
  // The XML description outranks the effect's own texts, and an empty text passes the question on
  // to the next source.
  if (FXMLParam && !FXMLParam->Name.empty()) return FXMLParam->Name;
  if (FXMLParam && !FXMLParam->ShortName.empty()) return FXMLParam->ShortName;
  if (CheckProperties()) {
    auto label = CopyText(FParameterProperties->label, sizeof FParameterProperties->label);
    if (!label.empty()) return label;
  }
  char buffer[513] = {};
  // Here 0 is the answer that counts. VstDispatch also returns 0 when there was nothing to call;
  // the zeroed buffer then gives an empty name.
  if (FHost->VstDispatch(effGetParamName, FIndex, 0, buffer) == 0) {
    return CopyText(buffer, sizeof buffer - 1);
  }
  return {};
}

std::string TALVSTParameter::ParamLabel() {
  // Unlike in Name, an attached description settles the matter even when its label is empty.
  if (FXMLParam) return FXMLParam->ParamLabel;
  if (CheckProperties()) {
    auto s = CopyText(FParameterProperties->shortLabel, sizeof FParameterProperties->shortLabel);
    if (!s.empty()) return s;
  }
  char buffer[513] = {};
  if (FHost->VstDispatch(effGetParamLabel, FIndex, 0, buffer) == 0) {
    return CopyText(buffer, sizeof buffer - 1);
  }
  return {};
}

// Calls the effect's getParameter directly and not through VstDispatch, so it needs a catch of its
// own. A result of 0 is either the real value or means that nothing could be read.
float TALVSTParameter::Value() {
  if (!FHost->Open()) return 0;
  AEffect* e = FHost->Effect();
  if (!e || !e->getParameter) return 0;
  try {
    return e->getParameter(e, FIndex);
  } catch (...) {
    return 0;
  }
}

void TALVSTParameter::SetValue(float value) {
  // Opens the plug-in if need be; a parameter the effect does not report as automatable is left
  // alone.
  if (!FHost->Open() || !FHost->GetCanBeAutomated(FIndex)) return;
  AEffect* e = FHost->Effect();
  if (!e || !e->setParameter) return;
  try {
    e->setParameter(e, FIndex, value);
  } catch (...) {
  }
  // Passed on so that the second instance of a mono effect stays in step with the first.
  FHost->FollowParameter(FIndex, value);
}

std::string TALVSTParameter::AsString() {
  char buffer[513] = {};
  std::string text;
  if (FHost->VstDispatch(effGetParamDisplay, FIndex, 0, buffer) == 0) {
    text = CopyText(buffer, sizeof buffer - 1);
  }
  // An effect without a display text still shows something: a value of 0.5 gives "0.5".
  if (text.empty()) {
    char number[32];
    std::snprintf(number, sizeof number, "%g", static_cast<double>(Value()));
    text = number;
  }
  return text;
}

void TALVSTParameter::SetAsString(const std::string& text) {
  // Compared with the last text taken here, not with the effect's present value.
  if (text == FValue) return;
  FValue = text;
  ApplyCurrentValue();
}

bool TALVSTParameter::ReadText(const std::string& text) {
  if (!CanSetAsSting()) return false;
  // The dispatcher takes a writable pointer, so the effect gets a copy. FValue changes only once
  // the text is accepted.
  std::string copy = text;
  if (FHost->VstDispatch(effString2Parameter, FIndex, 0, copy.data()) != 1) return false;
  FValue = text;
  return true;
}

bool TALVSTParameter::CanSetAsSting() {
  // A null text only asks whether the parameter can be set from text; 1 means yes.
  return FHost->Open() && FHost->VstDispatch(effString2Parameter, FIndex, 0, nullptr) == 1;
}

bool TALVSTParameter::CanBeAutomated() { return FHost->GetCanBeAutomated(FIndex); }

bool TALVSTParameter::CanRamp() {
  return CheckProperties() && (FParameterProperties->flags & kVstParameterCanRamp);
}

uint32_t TALVSTParameter::Steps() {
  if (!CheckProperties()) return 0;
  const int32_t flags = FParameterProperties->flags;
  // Steps are counted, not values: a switch has two states and one step between them.
  if (flags & kVstParameterIsSwitch) return 1;
  if (flags & kVstParameterUsesIntegerMinMax) {
    // Worked out in 64 bits, as the widest int32 limits would overflow 32. A range of 0 to 4 gives
    // 4 steps; a span above 1000, or an empty or reversed one, gives 0, as for a parameter without
    // steps.
    const int64_t span = int64_t{FParameterProperties->maxInteger} - FParameterProperties->minInteger;
    if (span > 0 && span <= 1000) return static_cast<uint32_t>(span);
  }
  return 0;
}

TALVSTParameterCategory TALVSTParameter::Category() {
  TALVSTParameterCategory c;
  if (CheckProperties() && (FParameterProperties->flags & kVstParameterSupportsDisplayCategory) &&
      FParameterProperties->category != 0) {
    c.Available = true;
    c.Name = CopyText(FParameterProperties->categoryLabel, sizeof FParameterProperties->categoryLabel);
    // The effect numbers its categories from 1 and uses 0 for none, while Index counts from 0:
    // category 3 gives 2.
    c.Index = FParameterProperties->category - 1;
  }
  return c;
}

// Here and in the three getters below, the record's fields are used only if their flag is set,
// since an effect need not fill in the others. The leading true marks the answer as available.
TALVSTParameterIntegerMinMax TALVSTParameter::MinMax() {
  TALVSTParameterIntegerMinMax m;
  if (CheckProperties() && (FParameterProperties->flags & kVstParameterUsesIntegerMinMax)) {
    m = {true, FParameterProperties->minInteger, FParameterProperties->maxInteger};
  }
  return m;
}

TALVSTParameterDisplay TALVSTParameter::Display() {
  TALVSTParameterDisplay d;
  if (CheckProperties() && (FParameterProperties->flags & kVstParameterSupportsDisplayIndex)) {
    d = {true, FParameterProperties->displayIndex};
  }
  return d;
}

TALVSTParameterFloatStep TALVSTParameter::FloatStep() {
  TALVSTParameterFloatStep s;
  if (CheckProperties() && (FParameterProperties->flags & kVstParameterUsesFloatStep)) {
    s = {true, FParameterProperties->stepFloat, FParameterProperties->smallStepFloat,
         FParameterProperties->largeStepFloat};
  }
  return s;
}

TALVSTParameterIntegerStep TALVSTParameter::IntegerStep() {
  TALVSTParameterIntegerStep s;
  if (CheckProperties() && (FParameterProperties->flags & kVstParameterUsesIntStep)) {
    s = {true, FParameterProperties->stepInteger, FParameterProperties->largeStepInteger};
  }
  return s;
}

// Only the XML description supplies a default; the effect is not asked.
TALVSTParameterDefaultValue TALVSTParameter::DefaultValue() const {
  if (FXMLParam && FXMLParam->HasDefaultValue) return {true, FXMLParam->DefaultValue};
  return {};
}

std::vector<TALVSTParameterValue> TALVSTParameter::Values() const {
  std::vector<TALVSTParameterValue> v;
  if (FXMLParam) {
    for (const auto& [name, value] : FXMLParam->Entries) v.push_back({name, value});
  }
  return v;
}

// Reads the first two numbers in a text and skips what lies around them. With '.' as the
// separator, "[0.25, 0.5[" gives 0.25, ended by the comma, and 0.5, ended by the bracket. The
// character that ends a number is needed: a number running up to the end of the text counts as 0.
std::pair<double, double> TALVSTParameter::ReadRange(const std::string& text) {
  const char sep = *std::localeconv()->decimal_point;
  size_t pos = 0;
  auto read = [&]() -> double {
    std::string number;
    while (pos < text.size()) {
      const char ch = text[pos];
      if (ch == '-' || (ch >= '0' && ch <= '9') || ch == sep || ch == '.') {
        number += ch;
        ++pos;
      } else if (number.empty()) {
        ++pos;
      } else {
        double v = 0;
        return ParseFloat(number, v) ? v : 0.0;
      }
    }
    return 0.0;  // ran out while collecting: not converted
  };
  const double low = read();
  const double high = read();
  return {low, high};
}

void TALVSTParameter::ApplyCurrentValue() {
  if (!FHost->Open()) return;
  if (FXMLParam) {
    for (const auto& [name, value] : FXMLParam->Entries) {
      if (name != FValue) continue;
      const auto [low, high] = ReadRange(value);
      // Sets the middle of the entry's range, away from both edges: 0.25 to 0.5 gives 0.25 + 0.25
      // * 0.5 = 0.375.
      SetValue(static_cast<float>(low + (high - low) * 0.5));
    }
  }
  if (CanSetAsSting()) {
    std::string text = FValue;
    if (FHost->VstDispatch(effString2Parameter, FIndex, 0, text.data()) == 1) return;
  }
  // The last resort is to read the text as a plain number. If it is none, the present value is set
  // again.
  double v = 0;
  SetValue(ParseFloat(FValue, v) ? static_cast<float>(v) : Value());
}

// ---- TALVSTParameters ----

void TALVSTParameters::Populate(int32_t count) {
  // The old objects are destroyed with their cached properties, so references to them must not be
  // kept across this call.
  FItems.clear();
  for (int32_t i = 0; i < count; ++i) FItems.push_back(std::make_unique<TALVSTParameter>(FHost, i));
}

std::vector<float> TALVSTParameters::StoredValues() {
  // Without items there is no effect to ask, so the values still waiting are the answer.
  if (FItems.empty()) return FStorage;
  std::vector<float> v;
  for (auto& p : FItems) v.push_back(p->Value());
  return v;
}

void TALVSTParameters::SetStoredValues(const std::vector<float>& values) {
  FStorage = values;
  TryApplyValues();
}

void TALVSTParameters::TryApplyValues() {
  if (FStorage.empty()) return;
  const bool wasOpen = FHost->Opened();
  FHost->Open();
  // Opening fills FItems through the host's PopulateParams. Values go by index and a surplus on
  // either side is ignored: 5 values for 3 items set the first 3. Without items they stay in
  // FStorage.
  if (!FItems.empty()) {
    for (size_t i = 0; i < FItems.size() && i < FStorage.size(); ++i) FItems[i]->SetValue(FStorage[i]);
    FStorage.clear();
  }
  if (!wasOpen) FHost->Close();
}

// ---- TALVSTProgram ----

int32_t TALVSTProgram::ProgramIndex() {
  // While open the effect is asked, as it may have changed program itself; otherwise the kept
  // choice is the answer.
  return FHost->Opened() ? FHost->GetCurrentProgramNumber() : FProgramIndex;
}

void TALVSTProgram::SetProgramIndex(int32_t index) {
  // Negative numbers all become -1, no choice. An index set while the plug-in is closed is kept,
  // and UpdateProgramIndex sends it at the next open.
  if (index < -1) index = -1;
  if (index == FProgramIndex) return;
  FProgramIndex = index;
  if (FHost->Opened() && index >= 0) FHost->SetCurrentProgramNumber(index);
}

std::string TALVSTProgram::ProgramName(int32_t index) { return FHost->GetProgramNameByIndex(index); }
std::string TALVSTProgram::Name() { return FHost->GetCurrentProgramName(); }
void TALVSTProgram::SetName(const std::string& name) { FHost->SetCurrentProgramName(name); }

std::string TALVSTProgram::Selected() {
  if (FProgramIndex < 0) return "(None)";
  // An index outside the known list is shown as a number: with no programs listed, 3 gives "3",
  // which SetSelected can read back.
  if (static_cast<size_t>(FProgramIndex) >= FProgramCount) return std::to_string(FProgramIndex);
  return ProgramName(FProgramIndex);
}

void TALVSTProgram::SetSelected(const std::string& text) {
  for (size_t i = 0; i < FProgramCount; ++i) {
    // Names go before numbers, so a program named "3" is found by its name; of several equal names
    // the first wins.
    if (ProgramName(static_cast<int32_t>(i)) == text) {
      SetProgramIndex(static_cast<int32_t>(i));
      return;
    }
  }
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  // A number is taken as an index counted from 0; other text clears the choice.
  SetProgramIndex(end && end != text.c_str() && *end == 0 ? static_cast<int32_t>(v) : -1);
}

void TALVSTProgram::UpdateProgramIndex() {
  if (FHost->Opened() && FProgramIndex >= 0) FHost->SetCurrentProgramNumber(FProgramIndex);
}

// ---- TALVSTPins ----

int32_t TALVSTPins::Count() {
  if (!FHost->Open()) return 0;
  return FOutputs ? FHost->Effect()->numOutputs : FHost->Effect()->numInputs;
}

std::optional<VstPinProperties> TALVSTPins::Properties(int32_t index) {
  VstPinProperties props{};
  // The effect is asked on each call and nothing is kept. An answer of 0 means no description,
  // which the methods below turn into an empty text or false.
  if (FHost->VstDispatch(GetAccessConstant(), index, 0, &props) == 0) return std::nullopt;
  return props;
}

std::string TALVSTPins::Caption(int32_t index) {
  auto p = Properties(index);
  return p ? CopyText(p->label, sizeof p->label) : "";
}
std::string TALVSTPins::ShortLabel(int32_t index) {
  auto p = Properties(index);
  return p ? CopyText(p->shortLabel, sizeof p->shortLabel) : "";
}
bool TALVSTPins::IsActive(int32_t index) {
  auto p = Properties(index);
  return p && (p->flags & 1);
}
bool TALVSTPins::IsStereo(int32_t index) {
  auto p = Properties(index);
  return p && (p->flags & 2);
}
bool TALVSTPins::UseSpeaker(int32_t index) {
  auto p = Properties(index);
  return p && (p->flags & 4);
}

}  // namespace qx
