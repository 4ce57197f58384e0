// The VST 3 host's parameters and programs as the front ends list and choose them.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "CopyText.h"
#include "MainThreadExecute.h"
#include "PluginSampleIO.h"
#include "SafeFiles.h"
#include "TALVST3Editor.h"
#include "TALVST3Host.h"
#include "TALVST3Parameters.h"
#include "TVST3PresetFile.h"
#include "TVST3ProcessData.h"
#include "TVST3Streams.h"
#include "Vst3Call.h"

namespace qx {

using namespace vst3;

std::vector<TALVSTBasicHost::TParameterInfo> TALVST3Host::ListParameters() {
  QX_UI_THREAD();
  std::vector<TParameterInfo> list;
  for (size_t i = 0; Opened() && i < Parameters().Count(); ++i) {
    TALVST3Parameter& p = Parameters().Items(i);
    const auto steps = static_cast<uint32_t>(p.Values().empty() ? 0 : p.Values().size() - 1);
    list.push_back({p.Title(), p.Value().AsString() + (p.Units().empty() ? "" : " " + p.Units()),
                    p.Value().Normalized(), steps, p.IsReadOnly()});
  }
  return list;
}

bool TALVST3Host::SetParameterAt(size_t index, double normalized, const std::string& text, std::string& error) {
  QX_UI_THREAD();
  if (!Opened() || index >= Parameters().Count()) {
    error = "no such parameter";
    return false;
  }
  TALVST3Parameter& p = Parameters().Items(index);
  if (p.IsReadOnly()) {
    error = "\"" + p.Title() + "\" is read-only";
    return false;
  }
  if (text.empty()) {
    p.Value().SetNormalized(normalized);
    return true;
  }
  // Taken when the plug-in reads the text, also when it gives the value there already.
  if (!p.Value().SetAsString(text)) {
    error = "the plug-in does not read \"" + text + "\" as a value of \"" + p.Title() + "\"";
    return false;
  }
  return true;
}

namespace {

// The parameter that chooses the effect's program, if it has one with steps to choose.
TALVST3Parameter* ProgramParameter(TALVST3Parameters& parameters) {
  for (size_t i = 0; i < parameters.Count(); ++i) {
    TALVST3Parameter& p = parameters.Items(i);
    if (p.IsProgramChange() && !p.IsReadOnly() && p.Values().size() >= 2) return &p;
  }
  return nullptr;
}

// The names of the program list of `unit`, when the controller describes it.
std::vector<std::string> ProgramListNames(IEditController* controller, int32_t unit) {
  std::vector<std::string> names;
  const TComPtr<IUnitInfo> info = TComPtr<IEditController>::Share(controller).Query<IUnitInfo>();
  if (!info) return names;
  ProgramListID list = -1;
  const int32_t units = PlugCall([&] { return info->getUnitCount(); }, int32_t{0});
  for (int32_t i = 0; i < std::min(units, 4096); ++i) {
    UnitInfo u{};
    if (PlugCall([&] { return info->getUnitInfo(i, u); }) == kResultOk && u.id == unit) list = u.programListId;
  }
  if (list < 0) return names;
  const int32_t lists = PlugCall([&] { return info->getProgramListCount(); }, int32_t{0});
  for (int32_t i = 0; i < std::min(lists, 4096); ++i) {
    ProgramListInfo l{};
    if (PlugCall([&] { return info->getProgramListInfo(i, l); }) != kResultOk || l.id != list) continue;
    for (int32_t k = 0; k < std::clamp(l.programCount, 0, 1024); ++k) {
      String128 name{};
      const bool named = PlugCall([&] { return info->getProgramName(list, k, name); }) == kResultOk;
      names.push_back(named ? ToUtf8(name, 128) : std::string());
    }
    break;
  }
  return names;
}

}  // namespace

TALVSTBasicHost::TPrograms TALVST3Host::Programs() {
  QX_UI_THREAD();
  TPrograms list;
  if (!Opened()) return list;
  if (TALVST3Parameter* p = ProgramParameter(Parameters())) {
    const auto& steps = p->Values();
    list.names = ProgramListNames(Controller(), p->UnitID());
    // Without a program list, each step of the parameter is a program, named as the plug-in
    // shows that value.
    if (list.names.size() != steps.size()) {
      list.names.clear();
      for (size_t k = 0; k < steps.size() && k < 1024; ++k) list.names.push_back(steps[k]->AsString());
    }
    for (size_t k = 0; k < list.names.size(); ++k) {
      if (list.names[k].empty()) list.names[k] = "Program " + std::to_string(k + 1);
    }
    const double position = p->Value().Normalized() * double(steps.size() - 1);
    list.current = std::clamp(static_cast<int>(std::lround(position)), 0, static_cast<int>(list.names.size()) - 1);
  }
  std::string vendor = Factory().Vendor(), name;
  if (auto cls = Processor().ProcessorClass()) {
    if (!cls->Vendor().empty()) vendor = cls->Vendor();
    name = cls->Name();
  }
  if (!name.empty()) {
    const auto folders = PresetFolders(vendor, name);
    list.presetFiles = FindPresetFiles(folders);
    list.userPresetFolder = folders.front();
  }
  return list;
}

bool TALVST3Host::SelectProgram(int index, std::string& error) {
  QX_UI_THREAD();
  TALVST3Parameter* p = Opened() ? ProgramParameter(Parameters()) : nullptr;
  const size_t count = p ? std::min<size_t>(p->Values().size(), 1024) : 0;
  if (index < 0 || static_cast<size_t>(index) >= count) {
    error = "the effect has no program " + std::to_string(index + 1);
    return false;
  }
  // The controller loads the program into its own parameters; many processors ignore the
  // program parameter itself and hear only those. So what the program changed is passed on
  // as parameter changes, as if the person had set each.
  std::vector<std::pair<ParamID, double>> before;
  for (size_t i = 0; i < Parameters().Count(); ++i) {
    TALVST3Parameter& q = Parameters().Items(i);
    if (&q != p && !q.IsReadOnly()) before.emplace_back(q.ID(), q.Value().Normalized());
  }
  const ParamID program = p->ID();
  error = CollectErrors([&] {
    p->Value().SetNormalized(double(index) / double(p->Values().size() - 1));
    // The program's change may have refreshed the list (restartComponent): look each up again.
    for (size_t i = 0; i < Parameters().Count(); ++i) {
      TALVST3Parameter& q = Parameters().Items(i);
      if (q.ID() == program || q.IsReadOnly()) continue;
      const double now = q.Value().Normalized();
      const auto old = std::find_if(before.begin(), before.end(), [&](const auto& b) { return b.first == q.ID(); });
      if (old == before.end() || old->second != now) q.Value().SetNormalized(now);
    }
  });
  return error.empty();
}

}  // namespace qx
