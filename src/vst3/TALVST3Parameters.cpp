/*
 * Turns the edit controller's parameter descriptions into objects that convert values through the
 * controller on demand. Live reads and writes first pass ControllerOf, which asks the host to have
 * the plug-in ready. A write goes to the controller, then into the host's queue for the processor.
 * PopulateParams builds the list from nothing, while RefreshParams rebuilds it around the entries
 * that did not change.
 */
#include "TALVST3Parameters.h"

#include <algorithm>
#include <cmath>

#include "TALVST3Host.h"
#include "Vst3Call.h"

namespace qx {

using namespace vst3;

namespace {

// The controller when the plug-in can be instantiated, else null.
IEditController* ControllerOf(TALVST3Host* host) {
  // The pointer is borrowed from the host, so each access asks again instead of keeping it.
  return host->IntOpenID() ? host->Controller() : nullptr;
}

}  // namespace

// The getter supplies the normalised number and the controller maps it to plain units; FMax, whose
// getter yields 1.0, thus gives the upper end of the plain range.
double TALVST3ParameterReadOnlyValue::Value() const {
  IEditController* c = ControllerOf(FHost);
  if (!c) return 0.0;
  const double n = FGetter();
  return PlugCall([&] { return c->normalizedParamToPlain(FID, n); }, 0.0);
}

std::string TALVST3ParameterReadOnlyValue::AsString() const {
  IEditController* c = ControllerOf(FHost);
  if (!c) return "0";
  const double n = FGetter();
  String128 text{};
  if (PlugCall([&] { return c->getParamStringByValue(FID, n, text); }) != kResultOk) return "0";
  return ToUtf8(text, 128);
}

// The lambdas capture host and id by value because they run long after this constructor has
// returned.
TALVST3ParameterValue::TALVST3ParameterValue(TALVST3Host* host, ParamID id)
    : TALVST3ParameterReadOnlyValue(host, id, [host, id] {
        IEditController* c = ControllerOf(host);
        return c ? PlugCall([&] { return c->getParamNormalized(id); }, 0.0) : 0.0;
      }),
      FSetter([host, id](double v) {
        IEditController* c = ControllerOf(host);
        if (!c) return;
        PlugCall([&] { return c->setParamNormalized(id, v); });
        host->QueueParameterChange(id, v);
      }) {}

void TALVST3ParameterValue::SetValue(double plain) {
  IEditController* c = ControllerOf(FHost);
  if (!c) return;
  FSetter(PlugCall([&] { return c->plainParamToNormalized(FID, plain); }, 0.0));
}

// The range test is written as a negation so that NaN is refused too. A reading of 1.2 returns
// false before FSetter runs, leaving controller and queue untouched.
bool TALVST3ParameterValue::SetAsString(const std::string& text) {
  IEditController* c = ControllerOf(FHost);
  if (!c) return false;
  std::u16string wide = ToUtf16(text);
  ParamValue v = 0;
  // A text beyond the range reads as a value beyond 0..1: refused, not cut to the end.
  if (PlugCall([&] { return c->getParamValueByString(FID, wide.data(), v); }) != kResultOk || !(v >= 0.0 && v <= 1.0)) {
    return false;
  }
  FSetter(v);
  return true;
}

TALVST3Parameter::TALVST3Parameter(TALVST3Host* host, int32_t index, const ParameterInfo& info)
    : FIndex(index),
      FID(info.id),
      FTitle(ToUtf8(info.title, 128)),
      FShortTitle(ToUtf8(info.shortTitle, 128)),
      FUnits(ToUtf8(info.units, 128)),
      FDefaultNormValue(info.defaultNormalizedValue),
      FUnitID(info.unitId),
      FFlags(info.flags),
      FValue(std::make_shared<TALVST3ParameterValue>(host, info.id)),
      FDefaultValue(std::make_shared<TALVST3ParameterReadOnlyConstValue>(host, info.id,
                                                                         FDefaultNormValue)),
      FMin(std::make_shared<TALVST3ParameterReadOnlyConstValue>(host, info.id, 0.0)),
      FMax(std::make_shared<TALVST3ParameterReadOnlyConstValue>(host, info.id, 1.0)) {
  const int32_t steps = info.stepCount;
  // With stepCount 4 this adds 0, 0.25, 0.5, 0.75 and 1; the steps > 0 test keeps 0 / 0 out for a
  // continuous parameter.
  for (int32_t k = 0; steps > 0 && k <= steps; ++k) {
    FValues.push_back(std::make_shared<TALVST3ParameterReadOnlyConstValue>(
        host, info.id, static_cast<double>(k) / steps));
  }
}

size_t TALVST3Parameters::Count() {
  FHost->Open();
  return FItems.size();
}

TALVST3Parameter& TALVST3Parameters::Items(size_t index) {
  FHost->Open();
  return *FItems.at(index);
}

// Searches the list as it stands, without opening the plug-in; null when no entry has the id.
TALVST3Parameter* TALVST3Parameters::Find(ParamID id) {
  for (auto& p : FItems) {
    if (p->ID() == id) return p.get();
  }
  return nullptr;
}

void TALVST3Parameters::PopulateParams() {
  IEditController* c = FHost->Controller();
  if (!c) return;
  ClearParams();
  const int32_t n = PlugCall([&] { return c->getParameterCount(); }, 0);
  for (int32_t i = 0; i < n; ++i) {
    ParameterInfo info{};
    // A description that fails is skipped, so position and Index() can differ: if 1 of 0..2 fails,
    // Items(1) has Index() 2.
    if (PlugCall([&] { return c->getParameterInfo(i, info); }) == kResultOk) {
      FItems.push_back(std::make_unique<TALVST3Parameter>(FHost, i, info));
    }
  }
}

void TALVST3Parameters::RefreshParams() {
  IEditController* c = FHost->Controller();
  if (!c) return;
  // A parameter the plug-in describes as before keeps its object, so whoever holds it (a
  // dialog, a test) holds it still; changed or new ones are made afresh.
  std::vector<std::unique_ptr<TALVST3Parameter>> items;
  const int32_t n = PlugCall([&] { return c->getParameterCount(); }, 0);
  for (int32_t i = 0; i < n; ++i) {
    ParameterInfo info{};
    if (PlugCall([&] { return c->getParameterInfo(i, info); }) != kResultOk) continue;
    auto fresh = std::make_unique<TALVST3Parameter>(FHost, i, info);
    for (auto& old : FItems) {
      // A reused entry leaves a null slot behind, hence the test of old. SameAs compares the index
      // too, so a parameter that moved gets a new object.
      if (old && old->SameAs(*fresh)) {
        fresh = std::move(old);
        break;
      }
    }
    items.push_back(std::move(fresh));
  }
  FItems = std::move(items);
}

void TALVST3Parameters::ClearParams() { FItems.clear(); }

// Yields plain values, not normalised ones; an empty list falls back to FStorage, which the live
// values never overwrite here.
std::vector<double> TALVST3Parameters::StoredValues() {
  if (Count() < 1) return FStorage;
  std::vector<double> values;
  for (auto& p : FItems) values.push_back(p->Value().Value());
  return values;
}

}  // namespace qx
