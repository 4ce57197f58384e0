/*
 * Loads a VST 2 effect from a shared object, drives it through its dispatcher and unloads it
 * again, and answers questions about its identity, parameters, programs, pins and editor in
 * between. Open() goes through IntOpen() and LoadPlugIn() to the entry function, sends effOpen and
 * then fills the parameter, program and pin views. Many queries call Open() themselves, so asking
 * for a name or a channel count can load the plug-in, while ListParameters() and Programs() give
 * an empty list for a closed one. A non-null FVstEffect is what counts as opened, and FModule must
 * outlive it. Mains, bypass, pan law and program changes also go to FTwin, the second instance of
 * a mono effect.
 */
#include "TALVSTHost.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "CopyText.h"
#include "MainThreadExecute.h"
#include "PluginSampleIO.h"
#include "TFloatGuard.h"

namespace qx {

using namespace vst2;

namespace {

// AEffect flag bits in the order of the first ten TALVSTPlugInSuportFlag values: entry 5 is bit 8,
// reported as vstpsIsSynth. The names below continue that enum from vstpsSendVstEvents on, so
// neither table can be reordered alone.
const int kPlugInCanDoBits[10] = {1, 2, 3, 4, 5, 8, 9, 10, 11, 12};
const char* const kPlugInCanDoNames[8] = {"sendVstEvents",       "sendVstMidiEvent",
                                          "receiveVstEvents",    "receiveVstMidiEvent",
                                          "receiveVstTimeInfo",  "offline",
                                          "midiProgramNames",    "bypass"};

}  // namespace

// One loaded module: unloaded when the object goes.
struct TALVSTHost::Module {
  void* handle = nullptr;
  EntryProc entry = nullptr;
  // Runs on the early returns of LoadPlugIn too, so a library without a usable entry point does
  // not stay mapped.
  ~Module() {
    if (handle) dlclose(handle);
  }
};

TALVSTHost::TALVSTHost(std::string name)
    : TALVSTBasicHost(std::move(name)),
      FEditor(std::make_unique<TALVSTEditor>(this)),
      FProgram(std::make_unique<TALVSTProgram>(this)),
      FParameters(std::make_unique<TALVSTParameters>(this)),
      FVstPinInputs(std::make_unique<TALVSTPins>(this, false)),
      FVstPinOutputs(std::make_unique<TALVSTPins>(this, true)) {
  FVstTimeInfo.sampleRate = 44100;
  FVstTimeInfo.timeSigNumerator = 4;
  FVstTimeInfo.timeSigDenominator = 4;
  FVstTimeInfo.smpteFrameRate = 1;
}

// The order matters: the pump and the queued main-thread calls refer to this object and stop
// first, and the editor goes while the plug-in's code is still mapped. Close() then unloads the
// module.
TALVSTHost::~TALVSTHost() {
  DisconnectPins();
  FUiPump.Stop();
  MainThreadCancel(this);
  FEditor.reset();
  Close();
  FHostWindows.clear();
}

// ---- properties ----

void TALVSTHost::SetFileName(const std::string& path) {
  QX_UI_THREAD();
  SetProperty(FFileName, path, [this] { FileNameChanged(); });
}

void TALVSTHost::SetPlugInDir(const std::string& dir) {
  QX_UI_THREAD();
  SetProperty(FPlugInDir, dir);
  PublishPlugInDir(FileName());
}

void TALVSTHost::PublishPlugInDir(const std::string& modulePath) {
  std::string dir = PlugInDir();
  // Without a directory set, the module's own folder is told: /usr/lib/vst/gain.so gives
  // /usr/lib/vst.
  if (dir.empty()) dir = std::filesystem::path(modulePath).parent_path().string();
  // Appending to a deque does not move its existing strings, so pointers handed out earlier stay
  // valid; a vector could relocate them.
  FCurrentPlugInDir.push_back(std::move(dir));
  FPlugInDirText.store(FCurrentPlugInDir.back().c_str(), std::memory_order_release);
}

void TALVSTHost::SetBypass(bool value) {
  SetProperty(FBypass, value, [this, value] {
    // The atomic copy is set first because UpdateBypass() reads it through Bypass().
    FBypassFlag = value;
    if (Opened()) UpdateBypass();
  });
}

void TALVSTHost::SetPanLawType(TALVSTPanLawType t) {
  SetProperty(FPanLawType, t, [this] { UpdatePanLawType(); });
}

// Both instances of a mono effect are told alike.
void TALVSTHost::UpdateBypass() {
  for (AEffect* e : {FVstEffect.load(), FTwin.load()}) DispatchTo(e, effSetBypass, 0, Bypass() ? 1 : 0, nullptr, 0);
}

void TALVSTHost::UpdatePanLawType() {
  for (AEffect* e : {FVstEffect.load(), FTwin.load()}) UpdatePanLawType(e);
}

// Linear is sent as 0 and equal power as 1; vstkCurrent sends nothing, which leaves the plug-in on
// the law it already has.
void TALVSTHost::UpdatePanLawType(AEffect* e) {
  switch (PanLawType()) {
    case TALVSTPanLawType::vstkLinearPanLaw:
      DispatchTo(e, effSetPanLaw, 0, 0, nullptr, 0.0f);
      break;
    case TALVSTPanLawType::vstkEqualPowerPanLaw:
      DispatchTo(e, effSetPanLaw, 0, 1, nullptr, 0.0f);
      break;
    case TALVSTPanLawType::vstkCurrent:
      break;
  }
}

// Mains on and off for both instances, each switch made once: a plug-in resets on it, and a
// second "on" would start one instance differently from the other.
void TALVSTHost::SetMains(bool on) {
  // The two instances have separate flags, so a twin that joins while the first is already on
  // still gets its own "on". A flag changes only when there is an effect to tell.
  if (FMainsOn != on && FVstEffect.load()) {
    VstDispatch(effMainsChanged, 0, on ? 1 : 0);
    FMainsOn = on;
  }
  if (AEffect* twin = FTwin.load(); twin && FTwinMainsOn != on) {
    DispatchTo(twin, effMainsChanged, 0, on ? 1 : 0, nullptr, 0);
    FTwinMainsOn = on;
  }
}

// A loaded effect is replaced by the new file's; naming the file of one not loaded yet loads
// nothing (Open does, once: a plug-in's making may take long and must happen once).
void TALVSTHost::FileNameChanged() {
  // Read before Close(), which resets FModule.
  const bool wasLoaded = FModule != nullptr;
  Close();
  if (wasLoaded) {
    Open();
    return;
  }
  // A file that is not there is still told at once.
  struct stat st;
  if (!FileName().empty() && ::stat(FileName().c_str(), &st) != 0) {
    LoadFailed("File " + FileName() + " does not exist");
    Error(FLoadError, static_cast<uint32_t>(-1));
  }
}

void TALVSTHost::DoEnabledChange() {
  if (!Opened()) return;
  if (Enabled()) {
    Resume();
  } else {
    Suspend();
  }
}

// ---- loading ----

bool TALVSTHost::LoadPlugIn(const std::string& path) {
  // The old effect goes before the new path is checked, so a failed load leaves the host closed
  // rather than on the previous plug-in.
  Close();
  FLoadError.clear();
  if (path.empty()) return LoadFailed("No plug-in file is given.");
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    LoadFailed("File " + path + " does not exist");
    Error(FLoadError, static_cast<uint32_t>(-1));
    return false;
  }
  auto module = std::make_unique<Module>();
  // RTLD_NOW makes an unresolved symbol fail here instead of at a later call, perhaps during
  // processing. RTLD_LOCAL keeps the module's symbols from being used to resolve those of
  // libraries loaded later, as plug-ins export the same entry names.
  module->handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module->handle) {
    const char* why = dlerror();
    LoadFailed(why ? why : "dlopen failed");
    // A load failure goes to OnError only; nothing is raised to the caller.
    bool handled = false;
    if (OnError) OnError(this, FLoadError, static_cast<uint32_t>(-1), handled);
    return false;
  }
  // Either export will do; main is taken when both exist.
  auto entry = reinterpret_cast<EntryProc>(dlsym(module->handle, "main"));
  if (!entry) entry = reinterpret_cast<EntryProc>(dlsym(module->handle, "VSTPluginMain"));
  // The module is unloaded with `module`.
  if (!entry) return LoadFailed(path + " is not a VST 2 plug-in: it exports neither main nor VSTPluginMain.");

  // No older module is loaded at this point, so the earlier texts can go. The new directory is
  // published before the entry function runs, because a plug-in may call back into the host from
  // inside it.
  FCurrentPlugInDir.clear();
  PublishPlugInDir(path);
  bool threw = false;
  AEffect* effect = CallEntry(entry, threw);
  if (!effect) {
    return LoadFailed(threw ? "The plug-in's entry function threw an exception."
                            : "The plug-in's entry function returned no effect.");
  }
  effect->user = this;
  module->entry = entry;
  FModule = std::move(module);
  FVstEffect = effect;
  // Both FModule and FVstEffect are set by now, so the handler sees an opened host. When the load
  // comes from Open(), effOpen has not been sent yet and the parameter views are not filled.
  if (OnLoaded) OnLoaded(this);
  return true;
}

EntryProc TALVSTHost::ModuleEntry() const { return FModule ? FModule->entry : nullptr; }

bool TALVSTHost::IntOpen() {
  // Open() already holds this lock, and Close() takes it once more from LoadPlugIn(), so it has to
  // be re-entrant for the writing thread.
  TSLWriteSection w(FComponentLock);
  if (FModule) return true;
  return LoadPlugIn(FFileName);
}

bool TALVSTHost::Open() {
  if (FVstEffect.load()) return true;
  TSLWriteSection w(FComponentLock);
  if (!IntOpen()) return false;
  VstDispatch(effOpen);
  // A new instance starts switched off; a stale "on" would make SetMains() skip the first switch.
  FMainsOn = false;
  // Also fills FUniqueID, which the identifier check below compares. The EffectName() and
  // UniqueID() calls there enter Open() again, which returns at once because FVstEffect is set.
  PopulateParams();
  PopulatePinNames();
  // A VST 2 file holds one effect: an identifier asked for must be its own (its name, or its
  // four-character unique ID).
  if (const std::string wanted = PluginId(); !wanted.empty() && wanted != EffectName() && wanted != UniqueID()) {
    Close();
    return LoadFailed("The plug-in file holds no effect \"" + wanted + "\".");
  }
  // A bypass chosen before loading reaches the plug-in here.
  UpdateBypass();
  return true;
}

void TALVSTHost::Close() {
  TSLWriteSection w(FComponentLock);
  if (!FModule) return;
  // A processing step in flight finishes before the module goes.
  TSLWriteSection out(FOutputLock);
  // The twin comes from the same module, so it is released while that is still loaded. Mains go
  // off before effClose, and FVstEffect is cleared before the library is unmapped, so Opened() is
  // already false by then.
  ReleaseTwin();
  Suspend();
  // The next instance knows nothing of this set-up and has to be prepared afresh.
  FPrepared = {};
  FPreparedOnUi = false;
  VstDispatch(effClose);
  FVstEffect = nullptr;
  FModule.reset();
  FParameters->Clear();
  FProgram->Populate(0);
}

// ---- dispatcher ----

intptr_t TALVSTHost::VstDispatch(int32_t opcode, int32_t index, intptr_t value, void* ptr,
                                 float opt) {
  // Loaded once, so the check and the call use the same pointer. With no effect the result is 0,
  // which callers read as no answer. The twin is not reached from here; it is addressed through
  // DispatchTo().
  AEffect* e = FVstEffect.load();
  if (!e || !e->dispatcher) return 0;
  try {
    TFloatGuard fp;
    return e->dispatcher(e, opcode, index, value, ptr, opt);
  } catch (...) {
    return 0;
  }
}

intptr_t TALVSTHost::EditIdle() { return FEditor->Visible() ? VstDispatch(effEditIdle) : 0; }

std::string TALVSTHost::DispatchText(int32_t opcode, int32_t index, bool needNonZero) {
  // Zeroed, so a plug-in that writes nothing yields an empty text; at most 512 characters are read
  // back. With needNonZero a result of 0 discards the buffer, while the program name is read
  // regardless of the result.
  char buffer[513] = {};
  const intptr_t r = VstDispatch(opcode, index, 0, buffer);
  if (needNonZero && r == 0) return {};
  return CopyText(buffer, sizeof buffer - 1);
}

// ---- identity ----

int32_t TALVSTHost::Version() {
  if (!Open()) return -1;
  return FVstEffect.load()->version;
}
int32_t TALVSTHost::VstVersion() { return Open() ? static_cast<int32_t>(VstDispatch(effGetVstVersion)) : 0; }
std::string TALVSTHost::ProductName() { return Open() ? DispatchText(effGetProductString) : ""; }
// Its effect name, else its product name: some plug-ins give only one of them.
std::string TALVSTHost::EffectName() {
  if (!Open()) return "";
  const std::string name = DispatchText(effGetEffectName);
  return name.empty() ? ProductName() : name;
}

TALVSTBasicHost::TEffectFacts TALVSTHost::Facts() {
  TEffectFacts f;
  f.vendor = VendorName();
  // Indexed by TALVSTCategory, so the order must follow that enum: 10 is vstcShell and gives
  // "Shell".
  static const char* const kCategories[] = {"Unknown",  "Effect",   "Synth",       "Analysis", "Mastering", "Spatial",
                                            "Room",     "Surround", "Restoration", "Offline",  "Shell",     "Generator"};
  const auto c = static_cast<size_t>(Category());
  f.category = c < std::size(kCategories) ? kCategories[c] : "Unknown";
  // A negative count becomes 0; cast directly, -1 would turn into 4294967295.
  f.inputs = static_cast<uint32_t>(std::max(0, CountInputs()));
  f.outputs = static_cast<uint32_t>(std::max(0, CountOutputs()));
  f.instrument = Category() == TALVSTCategory::vstcSynth;
  if (const vst2::AEffect* e = Effect()) f.latency = std::max(0, e->initialDelay);
  f.version = std::to_string(VendorVersion());
  return f;
}
int32_t TALVSTHost::VendorVersion() {
  return Open() ? static_cast<int32_t>(VstDispatch(effGetVendorVersion)) : -1;
}
TALVSTCategory TALVSTHost::Category() {
  if (!Open()) return TALVSTCategory::vstcUnknown;
  const auto c = VstDispatch(effGetPlugCategory);
  // Values outside the enum, such as 12 or -1, become vstcUnknown, so the cast yields a named
  // category.
  return c >= 0 && c <= 11 ? static_cast<TALVSTCategory>(c) : TALVSTCategory::vstcUnknown;
}
int32_t TALVSTHost::CountInputs() { return Open() ? FVstEffect.load()->numInputs : 0; }
int32_t TALVSTHost::CountOutputs() { return Open() ? FVstEffect.load()->numOutputs : 0; }
int32_t TALVSTHost::TailSize() { return Open() ? static_cast<int32_t>(VstDispatch(effGetTailSize)) : 0; }
std::string TALVSTHost::UniqueID() { return Open() ? GetProperty(FUniqueID) : ""; }
float TALVSTHost::VuValue() {
  // Scales the plug-in's integer to a fraction: 32767 gives 1.0 and 16384 about 0.5.
  return Open() ? static_cast<float>(VstDispatch(effGetVu) / 32767.0) : 0.0f;
}

uint32_t TALVSTHost::PlugInSuports() {
  AEffect* e = FVstEffect.load();
  if (!e) return 0;
  uint32_t set = 0;
  for (uint32_t i = 0; i < 10; ++i) {
    if (e->flags & (1 << kPlugInCanDoBits[i])) set |= 1u << i;
  }
  for (uint32_t i = 0; i < 8; ++i) {
    char name[64] = {};
    // Copied to a writable buffer because the dispatcher takes a non-const pointer.
    std::memcpy(name, kPlugInCanDoNames[i], std::strlen(kPlugInCanDoNames[i]));
    // Anything but a plain yes (1) leaves the bit clear. "bypass" is entry 7, so it sets bit 17,
    // vstpsBypass.
    if (VstDispatch(effCanDo, 0, 0, name) == 1) set |= 1u << (10 + i);
  }
  return set;
}

// ---- programs ----

int32_t TALVSTHost::GetCurrentProgramNumber() {
  return Open() ? static_cast<int32_t>(VstDispatch(effGetProgram)) : -1;
}
void TALVSTHost::SetCurrentProgramNumber(int32_t n) {
  if (!Open()) return;
  VstDispatch(effSetProgram, 0, n);
  if (AEffect* twin = FTwin.load()) DispatchTo(twin, effSetProgram, 0, n, nullptr, 0);
}
std::string TALVSTHost::GetCurrentProgramName() {
  return Open() ? DispatchText(effGetProgramName, 0, false) : "";
}
void TALVSTHost::SetCurrentProgramName(const std::string& name) {
  if (!Open()) return;
  // The dispatcher wants writable text, so it gets a copy and the caller's string cannot be
  // altered.
  std::string text = name;
  VstDispatch(effSetProgramName, 0, 0, text.data());
}
std::string TALVSTHost::GetProgramNameByIndex(int32_t index) {
  if (!Open()) return {};
  char buffer[513] = {};
  if (VstDispatch(effGetProgramNameIndexed, index, -1, buffer) == 0) {
    // No indexed names: switch to the program, read its name, switch back.
    const auto current = VstDispatch(effGetProgram);
    // These switches go to the first instance alone; the twin stays on its program while the name
    // is read.
    VstDispatch(effSetProgram, 0, index);
    // Clears whatever the unsuccessful indexed call may have left behind.
    std::memset(buffer, 0, sizeof buffer);
    VstDispatch(effGetProgramName, 0, 0, buffer);
    VstDispatch(effSetProgram, 0, current);
  }
  return CopyText(buffer, sizeof buffer - 1);
}
bool TALVSTHost::GetCanBeAutomated(int32_t index) {
  return Open() && VstDispatch(effCanBeAutomated, index) == 1;
}

// ---- views at open ----

void TALVSTHost::PopulateParams() {
  AEffect* e = FVstEffect.load();
  if (!e) return;
  {
    TSLWriteSection w(FComponentLock);
    const auto id = static_cast<uint32_t>(e->uniqueID);
    FUniqueID.clear();
    // Takes the ID from its highest byte down: 0x41424344 becomes "ABCD".
    for (int shift = 24; shift >= 0; shift -= 8) FUniqueID += static_cast<char>(id >> shift);
    FVendorString = DispatchText(effGetVendorString);
  }
  FParameters->Clear();
  // ELF modules carry no resources: only a description beside the module counts.
  std::vector<TVSTXMLParam> described;
  // For /usr/lib/vst/gain.so this is /usr/lib/vst/gain.vstxml.
  const auto xml = std::filesystem::path(FileName()).replace_extension(".vstxml");
  // With an error code, exists() reports a failed lookup as false instead of throwing.
  std::error_code ec;
  if (std::filesystem::exists(xml, ec)) {
    std::string text;
    if (std::FILE* f = std::fopen(xml.c_str(), "rbe")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
      std::fclose(f);
    }
    TVSTXMLParameters doc;
    std::string error;
    if (doc.Parse(text, error)) {
      described = doc.Params();
    } else {
      // The reader's complaint is reported, but a broken description file beside the module
      // must not cost the person the plug-in's parameters: the views are built from the
      // plug-in's own texts, as when there is no description at all.
      bool handled = false;
      if (OnError) OnError(this, "VSTXML " + xml.string() + ": " + error, 0, handled);
    }
  }
  // The entries must exist before descriptions can be attached to them.
  FParameters->Populate(e->numParams);
  for (const auto& d : described) {
    // A description for an index the effect does not have is skipped: with 8 parameters, 0 to 7
    // are accepted.
    if (d.IntID >= 0 && static_cast<size_t>(d.IntID) < FParameters->Count()) {
      (*FParameters)[static_cast<size_t>(d.IntID)].AttachXML(d);
    }
  }
  FProgram->Populate(e->numPrograms);
  FProgram->UpdateProgramIndex();
}

void TALVSTHost::PopulatePinNames() {
  AEffect* e = FVstEffect.load();
  if (!e) return;
  auto name = [](TALVSTPins& pins, int32_t count, size_t pinCount, auto&& pin) {
    // Stops at the smaller of the plug-in's count and the host's pins, so neither side is indexed
    // past its end. A pin without a label or short label keeps its name.
    for (int32_t i = 0; i < count && static_cast<size_t>(i) < pinCount; ++i) {
      auto props = pins.Properties(i);
      if (!props) continue;
      std::string label = CopyText(props->label, sizeof props->label);
      if (label.empty()) label = CopyText(props->shortLabel, sizeof props->shortLabel);
      if (!label.empty()) pin(static_cast<size_t>(i)).SetName(label);
    }
  };
  name(*FVstPinInputs, e->numInputs, InputPinCount(),
       [this](size_t i) -> TOWPin& { return InputPin(i); });
  name(*FVstPinOutputs, e->numOutputs, OutputPinCount(),
       [this](size_t i) -> TOWPin& { return OutputPin(i); });
}

// ---- editor host operations ----

std::array<int, 4> TALVSTHost::GetEditorRectangle() {
  if (!Open()) return {0, 0, 0, 0};
  // The plug-in answers with a pointer to a rectangle of its own, whose fields are copied out at
  // once.
  ERect* rect = nullptr;
  if (VstDispatch(effEditGetRect, 0, 0, &rect) == 0 || !rect) return {0, 0, 0, 0};
  return {rect->left, rect->top, rect->right, rect->bottom};
}

bool TALVSTHost::EditOpen(uintptr_t parent) {
  return VstDispatch(effEditOpen, 0, 0, reinterpret_cast<void*>(parent)) != 0;
}
void TALVSTHost::EditClose() {
  // Tests Opened() rather than calling Open(), so closing an editor never loads a plug-in.
  if (Opened()) VstDispatch(effEditClose);
}
void TALVSTHost::EditActivate() {
  if (Open()) VstDispatch(effEditTop);
}
void TALVSTHost::EditDeactivate() {
  if (Open()) VstDispatch(effEditSleep);
}

}  // namespace qx

namespace qx {

std::vector<TALVSTBasicHost::TParameterInfo> TALVSTHost::ListParameters() {
  QX_UI_THREAD();
  std::vector<TParameterInfo> list;
  for (size_t i = 0; Opened() && i < Parameters().Count(); ++i) {
    TALVSTParameter& p = Parameters()[i];
    const std::string label = p.ParamLabel();
    // The unit is appended only when there is one: "-6.0" with label "dB" reads "-6.0 dB".
    list.push_back({p.Name(), p.AsString() + (label.empty() ? "" : " " + label), p.Value(), p.Steps(), false});
  }
  return list;
}

bool TALVSTHost::SetParameterAt(size_t index, double normalized, const std::string& text, std::string& error) {
  QX_UI_THREAD();
  if (!Opened() || index >= Parameters().Count()) {
    error = "no such parameter";
    return false;
  }
  TALVSTParameter& p = Parameters()[index];
  // Text takes precedence; the normalised number counts only when the text is empty.
  if (text.empty()) {
    p.SetValue(static_cast<float>(normalized));
    return true;
  }
  if (!p.CanSetAsSting()) {
    error = "the plug-in reads no values of \"" + p.Name() + "\" (only a normalised value can be given)";
    return false;
  }
  // Kept from before ReadText(), which may change the parameter, so a refused value can be taken
  // back.
  const float before = p.Value();
  if (!p.ReadText(text)) {
    error = "the plug-in does not read \"" + text + "\" as a value of \"" + p.Name() + "\"";
    return false;
  }
  // What it made of the text must be one of its values (0 to 1).
  if (const float now = p.Value(); !(now >= 0.0f && now <= 1.0f)) {
    // A text that ends up as 1.5 is undone here. The negated range test also catches NaN, for
    // which both comparisons are false.
    p.SetValue(before);
    error = "\"" + text + "\" is outside the range of \"" + p.Name() + "\"";
    return false;
  }
  return true;
}

}  // namespace qx

namespace qx {

TALVSTBasicHost::TPrograms TALVSTHost::Programs() {
  QX_UI_THREAD();
  TPrograms list;
  vst2::AEffect* e = Effect();
  if (!e) return list;
  // Some plug-ins claim thousands of programs; a person picks from the first ones.
  const int32_t count = std::clamp(e->numPrograms, 0, 1024);
  for (int32_t i = 0; i < count; ++i) {
    std::string name = GetProgramNameByIndex(i);
    // Unnamed programs are numbered from 1, so index 0 shows as "Program 1".
    list.names.push_back(name.empty() ? "Program " + std::to_string(i + 1) : std::move(name));
  }
  const int32_t current = GetCurrentProgramNumber();
  // A current program beyond the listed ones gives -1: number 2000 of 3000 is not among the first
  // 1024.
  list.current = current >= 0 && current < count ? current : -1;
  return list;
}

bool TALVSTHost::SelectProgram(int index, std::string& error) {
  QX_UI_THREAD();
  vst2::AEffect* e = Effect();
  // The same limit of 1024 as in Programs(), so what can be selected matches what is listed.
  if (!e || index < 0 || index >= std::min(e->numPrograms, 1024)) {
    error = "the effect has no program " + std::to_string(index + 1);
    return false;
  }
  // Setting a program returns no result, so success is judged by whether any error text was
  // collected during the call.
  error = CollectErrors([&] { SetCurrentProgramNumber(index); });
  return error.empty();
}

}  // namespace qx
