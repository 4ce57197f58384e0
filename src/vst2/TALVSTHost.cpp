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
  if (dir.empty()) dir = std::filesystem::path(modulePath).parent_path().string();
  FCurrentPlugInDir.push_back(std::move(dir));
  FPlugInDirText.store(FCurrentPlugInDir.back().c_str(), std::memory_order_release);
}

void TALVSTHost::SetBypass(bool value) {
  SetProperty(FBypass, value, [this, value] {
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
  if (FMainsOn != on && FVstEffect.load()) {
    VstDispatch(effMainsChanged, 0, on ? 1 : 0);
    FMainsOn = on;
  }
  if (AEffect* twin = FTwin.load(); twin && FTwinMainsOn != on) {
    DispatchTo(twin, effMainsChanged, 0, on ? 1 : 0, nullptr, 0);
    FTwinMainsOn = on;
  }
}

void TALVSTHost::FileNameChanged() {
  const bool wasLoaded = FModule != nullptr;
  Close();
  Open();
  if (!wasLoaded) Close();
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
  module->handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module->handle) {
    const char* why = dlerror();
    LoadFailed(why ? why : "dlopen failed");
    // A load failure goes to OnError only; nothing is raised to the caller.
    bool handled = false;
    if (OnError) OnError(this, FLoadError, static_cast<uint32_t>(-1), handled);
    return false;
  }
  auto entry = reinterpret_cast<EntryProc>(dlsym(module->handle, "main"));
  if (!entry) entry = reinterpret_cast<EntryProc>(dlsym(module->handle, "VSTPluginMain"));
  // The module is unloaded with `module`.
  if (!entry) return LoadFailed(path + " is not a VST 2 plug-in: it exports neither main nor VSTPluginMain.");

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
  if (OnLoaded) OnLoaded(this);
  return true;
}

bool TALVSTHost::IntOpen() {
  TSLWriteSection w(FComponentLock);
  if (FModule) return true;
  return LoadPlugIn(FFileName);
}

bool TALVSTHost::Open() {
  if (FVstEffect.load()) return true;
  TSLWriteSection w(FComponentLock);
  if (!IntOpen()) return false;
  VstDispatch(effOpen);
  FMainsOn = false;
  PopulateParams();
  PopulatePinNames();
  // A VST 2 file holds one effect: an identifier asked for must be its own (its name, or its
  // four-character unique ID).
  if (const std::string wanted = PluginId(); !wanted.empty() && wanted != EffectName() && wanted != UniqueID()) {
    Close();
    return LoadFailed("The plug-in file holds no effect \"" + wanted + "\".");
  }
  UpdateBypass();
  return true;
}

void TALVSTHost::Close() {
  TSLWriteSection w(FComponentLock);
  if (!FModule) return;
  // A processing step in flight finishes before the module goes.
  TSLWriteSection out(FOutputLock);
  ReleaseTwin();
  Suspend();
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
  static const char* const kCategories[] = {"Unknown",  "Effect",   "Synth",       "Analysis", "Mastering", "Spatial",
                                            "Room",     "Surround", "Restoration", "Offline",  "Shell",     "Generator"};
  const auto c = static_cast<size_t>(Category());
  f.category = c < std::size(kCategories) ? kCategories[c] : "Unknown";
  f.inputs = static_cast<uint32_t>(std::max(0, CountInputs()));
  f.outputs = static_cast<uint32_t>(std::max(0, CountOutputs()));
  f.instrument = Category() == TALVSTCategory::vstcSynth;
  return f;
}
int32_t TALVSTHost::VendorVersion() {
  return Open() ? static_cast<int32_t>(VstDispatch(effGetVendorVersion)) : -1;
}
TALVSTCategory TALVSTHost::Category() {
  if (!Open()) return TALVSTCategory::vstcUnknown;
  const auto c = VstDispatch(effGetPlugCategory);
  return c >= 0 && c <= 11 ? static_cast<TALVSTCategory>(c) : TALVSTCategory::vstcUnknown;
}
int32_t TALVSTHost::CountInputs() { return Open() ? FVstEffect.load()->numInputs : 0; }
int32_t TALVSTHost::CountOutputs() { return Open() ? FVstEffect.load()->numOutputs : 0; }
int32_t TALVSTHost::TailSize() { return Open() ? static_cast<int32_t>(VstDispatch(effGetTailSize)) : 0; }
std::string TALVSTHost::UniqueID() { return Open() ? GetProperty(FUniqueID) : ""; }
float TALVSTHost::VuValue() {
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
    std::memcpy(name, kPlugInCanDoNames[i], std::strlen(kPlugInCanDoNames[i]));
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
  std::string text = name;
  VstDispatch(effSetProgramName, 0, 0, text.data());
}
std::string TALVSTHost::GetProgramNameByIndex(int32_t index) {
  if (!Open()) return {};
  char buffer[513] = {};
  if (VstDispatch(effGetProgramNameIndexed, index, -1, buffer) == 0) {
    // No indexed names: switch to the program, read its name, switch back.
    const auto current = VstDispatch(effGetProgram);
    VstDispatch(effSetProgram, 0, index);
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
    for (int shift = 24; shift >= 0; shift -= 8) FUniqueID += static_cast<char>(id >> shift);
    FVendorString = DispatchText(effGetVendorString);
  }
  FParameters->Clear();
  // ELF modules carry no resources: only a description beside the module counts.
  std::vector<TVSTXMLParam> described;
  const auto xml = std::filesystem::path(FileName()).replace_extension(".vstxml");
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
  FParameters->Populate(e->numParams);
  for (const auto& d : described) {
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

// ---- processing ----

// Sets the plug-in up for a stream of `format` in blocks of `block` frames, switched off while
// it is (rate and block size change only then), with the right channel's instance of a mono
// effect given the very same calls.
void TALVSTHost::PrepareProcessing(const TALWaveFormatExtensible& format, uint32_t block) {
  AEffect* e = FVstEffect.load();
  FPrepared = {};
  Suspend();
  FProcesAsReal = SetUpInstance(e, format, block);
  if (MonoEffect() && format.Channels() >= 2) {
    StartTwin(format, block);
  } else {
    ReleaseTwin();
  }
  if (Enabled()) Resume();
  FPrepared = {format.SampleRate(), block, format.Channels(), true};
}

// The set-up calls of one instance: precision, pan law, rate, block size. Answers whether the
// instance took 64-bit processing.
bool TALVSTHost::SetUpInstance(AEffect* e, const TALWaveFormatExtensible& format, uint32_t block) {
  bool doubles = false;
  if (Precision() == TALVSTPrecision::vstp32) {
    DispatchTo(e, effSetProcessPrecision, 0, 0, nullptr, 0);
  } else if (e->flags & effFlagsCanDoubleReplacing) {
    doubles = DispatchTo(e, effSetProcessPrecision, 0, 1, nullptr, 0) != 0;
  }
  UpdatePanLawType(e);
  const auto rate = static_cast<float>(format.SampleRate());
  DispatchTo(e, effSetSampleRate, 0, 0, nullptr, rate);
  DispatchTo(e, effSetBlockSize, 0, block, nullptr, 0);
  DispatchTo(e, effSetBlockSizeAndSampleRate, 0, block, nullptr, rate);
  return doubles;
}

void TALVSTHost::Prepare(const TALWaveFormatExtensible& format) {
  QX_UI_THREAD();
  if (!Open()) return;
  TSLWriteSection out(FOutputLock);
  if (FAudioThread.load() != std::thread::id{}) return;  // a running stream keeps its set-up
  FSampleRate = format.SampleRate();
  PrepareProcessing(format, GetOutputBufferSize());
  FPreparedOnUi = true;
}

void TALVSTHost::StreamStarted() {
  QX_AUDIO_THREAD();
  FAB.Restart(RunningFormat(), GetOutputBufferSize());
  // A plug-in is opened on the UI thread, never here: one that is not open passes the stream by.
  if (!Opened()) return;
  // Under the lock Prepare takes: what the UI thread set up is seen whole here.
  TSLWriteSection out(FOutputLock);
  AEffect* e = FVstEffect.load();
  const auto format = RunningFormat();
  const uint32_t block = GetOutputBufferSize();
  FSampleRate = format.SampleRate();
  // Prepared on the UI thread for this very stream, the plug-in is not called here at all;
  // otherwise (a host nobody prepared, or another format) it is set up now.
  if (!(FPrepared.valid && FPrepared.rate == format.SampleRate() && FPrepared.block == block &&
        FPrepared.channels == format.Channels())) {
    ++FSetUpOnStreamThread;
    FPreparedOnUi = false;
    PrepareProcessing(format, block);
  }
  const auto ins = static_cast<size_t>(std::max(e->numInputs, 0));
  const auto outs = static_cast<size_t>(std::max(e->numOutputs, 0));
  FAudioBuffer = IALAudioBuffer::Create(format, block);
  FInBuffers.assign(ins, std::vector<double>(block, 0.0));
  FOutBuffers.assign(outs, std::vector<double>(block, 0.0));
  FInputs.resize(ins);
  FOutputs.resize(outs);
  FInputs64.resize(ins);
  FOutputs64.resize(outs);
  for (size_t i = 0; i < ins; ++i) {
    FInputs[i] = reinterpret_cast<float*>(FInBuffers[i].data());
    FInputs64[i] = FInBuffers[i].data();
  }
  for (size_t i = 0; i < outs; ++i) {
    FOutputs[i] = reinterpret_cast<float*>(FOutBuffers[i].data());
    FOutputs64[i] = FOutBuffers[i].data();
  }
  FTransport.Start(format.SampleRate(), HostTempo());
  UpdateTimeInfo();
  FUiPump.Start();
}

void TALVSTHost::StartTwin(const TALWaveFormatExtensible& format, uint32_t block) {
  ReleaseTwin();
  if (!FModule || !FModule->entry) return;
  bool threw = false;
  AEffect* twin = CallEntry(FModule->entry, threw);
  if (!twin || twin->magic != kEffectMagic || twin->numInputs != 1 || twin->numOutputs != 1) {
    return;  // the right channel stays dry, as with a plug-in that cannot be doubled
  }
  twin->user = this;
  DispatchTo(twin, effOpen, 0, 0, nullptr, 0);
  FTwinIn.assign(block, 0.0);
  FTwinOut.assign(block, 0.0);
  FTwinMainsOn = false;
  FTwin = twin;
  SyncTwinState();
  SetUpInstance(twin, format, block);
  DispatchTo(twin, effSetBypass, 0, Bypass() ? 1 : 0, nullptr, 0);
}

void TALVSTHost::ReleaseTwin() {
  AEffect* twin = FTwin.load();
  if (!twin) return;
  if (FTwinMainsOn) DispatchTo(twin, effMainsChanged, 0, 0, nullptr, 0);
  FTwinMainsOn = false;
  FTwin = nullptr;
  DispatchTo(twin, effClose, 0, 0, nullptr, 0);
}

intptr_t TALVSTHost::DispatchTo(AEffect* e, int32_t op, int32_t index, intptr_t value, void* ptr, float opt) {
  if (!e || !e->dispatcher) return 0;
  try {
    TFloatGuard fp;
    return e->dispatcher(e, op, index, value, ptr, opt);
  } catch (...) {
    return 0;
  }
}

void TALVSTHost::SyncTwinState() {
  AEffect* twin = FTwin.load();
  AEffect* e = FVstEffect.load();
  if (!twin || !e) return;
  if (e->flags & effFlagsProgramChunks) {
    void* chunk = nullptr;
    const intptr_t size = VstDispatch(effGetChunk, 0, 0, &chunk);
    if (chunk && size > 0) {
      std::vector<uint8_t> copy(static_cast<const uint8_t*>(chunk), static_cast<const uint8_t*>(chunk) + size);
      DispatchTo(twin, effSetChunk, 0, size, copy.data(), 0);
    }
  }
  DispatchTo(twin, effSetProgram, 0, VstDispatch(effGetProgram), nullptr, 0);
  if (e->getParameter && twin->setParameter) {
    for (int32_t i = 0; i < e->numParams; ++i) FollowParameter(i, e->getParameter(e, i));
  }
}

void TALVSTHost::FollowParameter(int32_t index, float value) {
  AEffect* twin = FTwin.load();
  if (!twin || !twin->setParameter || index < 0 || index >= twin->numParams) return;
  try {
    twin->setParameter(twin, index, value);
  } catch (...) {
  }
}

bool TALVSTHost::CalculateSendOutput() {
  QX_AUDIO_THREAD();
  if (!FAudioBuffer) return false;
  // Every running input, side by side in the working buffer.
  unsigned channel = 0;
  for (size_t i = 0; i < InputPinCount(); ++i) {
    channel += LoadInputChannels(i, *FAudioBuffer, channel);
  }
  AEffect* e = FVstEffect.load();
  if (Faulting()) return false;  // it threw: nothing more goes out, as after a refusal
  if (Enabled() && e) {
    FAB.KeepDry(*FAudioBuffer);
    const size_t frames = FAudioBuffer->Frames();
    const size_t ins = FInputs.size(), outs = FOutputs.size();
    // Plug-in inputs beyond the stream's channels hear silence.
    for (size_t c = 0; c < ins; ++c) {
      if (FProcesAsReal) {
        plugin_io::ReadChannel(*FAudioBuffer, static_cast<unsigned>(c), FInputs64[c]);
      } else {
        plugin_io::ReadChannel(*FAudioBuffer, static_cast<unsigned>(c), FInputs[c]);
      }
    }
    {
      TFloatGuard fp;
      try {
        const auto n = static_cast<int32_t>(frames);
        FAudioThread = std::this_thread::get_id();
        UpdateTimeInfo();
        if (FProcesAsReal && e->processDoubleReplacing) {
          e->processDoubleReplacing(e, FInputs64.data(), FOutputs64.data(), n);
        } else if ((e->flags & effFlagsCanReplacing) && e->processReplacing) {
          e->processReplacing(e, FInputs.data(), FOutputs.data(), n);
        } else if (e->process) {
          for (size_t c = 0; c < outs; ++c) std::fill_n(FOutputs[c], frames, 0.0f);
          e->process(e, FInputs.data(), FOutputs.data(), n);
        }
      } catch (...) {
        // A plug-in whose processing throws has stopped working: the person hears why, and the
        // session takes it out as after a crash.
        ProcessRefused("it threw an exception while processing");
        return false;
      }
      ProcessTwin(frames);
      FTransport.Advance(static_cast<int64_t>(frames));
    }
    // Plug-in output c becomes channel c, saturated; channels beyond pass through.
    size_t bad = 0;
    for (size_t c = 0; c < outs; ++c) {
      if (FProcesAsReal) {
        bad += plugin_io::WriteChannel(*FAudioBuffer, static_cast<unsigned>(c), FOutputs64[c]);
      } else {
        bad += plugin_io::WriteChannel(*FAudioBuffer, static_cast<unsigned>(c), FOutputs[c]);
      }
    }
    NoteBlock(FAudioBuffer->Frames(), bad + FTwinNonFinite);
    FTwinNonFinite = 0;
    FAB.Mix(*FAudioBuffer, FAudioBuffer->Frames());
  }
  for (size_t i = 0; i < OutputPinCount(); ++i) SendOutput(i, FAudioBuffer);
  return false;
}

void TALVSTHost::ProcessTwin(size_t frames) {
  AEffect* twin = FTwin.load();
  if (!twin || FAudioBuffer->Channels() < 2 || frames > FTwinIn.size()) return;
  // The right channel through the second instance, as the first takes the left.
  double* in64 = FTwinIn.data();
  double* out64 = FTwinOut.data();
  auto* in32 = reinterpret_cast<float*>(in64);
  auto* out32 = reinterpret_cast<float*>(out64);
  const auto n = static_cast<int32_t>(frames);
  try {
    if (FProcesAsReal && twin->processDoubleReplacing) {
      plugin_io::ReadChannel(*FAudioBuffer, 1, in64);
      twin->processDoubleReplacing(twin, &in64, &out64, n);
      FTwinNonFinite = plugin_io::WriteChannel(*FAudioBuffer, 1, out64);
    } else if ((twin->flags & effFlagsCanReplacing) && twin->processReplacing) {
      plugin_io::ReadChannel(*FAudioBuffer, 1, in32);
      twin->processReplacing(twin, &in32, &out32, n);
      FTwinNonFinite = plugin_io::WriteChannel(*FAudioBuffer, 1, out32);
    } else if (twin->process) {
      plugin_io::ReadChannel(*FAudioBuffer, 1, in32);
      std::fill_n(out32, frames, 0.0f);
      twin->process(twin, &in32, &out32, n);
      FTwinNonFinite = plugin_io::WriteChannel(*FAudioBuffer, 1, out32);
    }
  } catch (...) {
    ProcessRefused("it threw an exception while processing");
  }
}

void TALVSTHost::IntStop() {
  QX_AUDIO_THREAD();
  FUiPump.Stop();
  // What the stream's last blocks asked for is still done.
  if (FUiRequests.load() != 0 || Faulting()) MainThreadExecute(this, true, [this] { RunUiRequests(); });
  // Set up on the UI thread, the plug-in stays so for the next stream (switched off when it
  // closes); set up by the stream, it is switched off with it, as before.
  if (!FPreparedOnUi) {
    ReleaseTwin();
    Suspend();
    FPrepared = {};
  }
  FAudioThread = std::thread::id{};
  FTransport.Stop();
  UpdateTimeInfo();
  TALVSTBasicHost::IntStop();
}

// ---- editor host operations ----

std::array<int, 4> TALVSTHost::GetEditorRectangle() {
  if (!Open()) return {0, 0, 0, 0};
  ERect* rect = nullptr;
  if (VstDispatch(effEditGetRect, 0, 0, &rect) == 0 || !rect) return {0, 0, 0, 0};
  return {rect->left, rect->top, rect->right, rect->bottom};
}

bool TALVSTHost::EditOpen(uintptr_t parent) {
  return VstDispatch(effEditOpen, 0, 0, reinterpret_cast<void*>(parent)) != 0;
}
void TALVSTHost::EditClose() {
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
    list.push_back({p.Name(), p.AsString() + (label.empty() ? "" : " " + label), p.Value()});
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
  if (text.empty()) {
    p.SetValue(static_cast<float>(normalized));
    return true;
  }
  if (!p.CanSetAsSting()) {
    error = "the plug-in takes no text for \"" + p.Name() + "\"; give a value from 0 to 1";
    return false;
  }
  if (!p.ReadText(text)) {
    error = "the plug-in does not read \"" + text + "\" as a value of \"" + p.Name() + "\" (it is \"" + p.AsString() +
            "\" now); give a text like that or a number from 0 to 1";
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
    list.names.push_back(name.empty() ? "Program " + std::to_string(i + 1) : std::move(name));
  }
  const int32_t current = GetCurrentProgramNumber();
  list.current = current >= 0 && current < count ? current : -1;
  return list;
}

bool TALVSTHost::SelectProgram(int index, std::string& error) {
  QX_UI_THREAD();
  vst2::AEffect* e = Effect();
  if (!e || index < 0 || index >= std::min(e->numPrograms, 1024)) {
    error = "the effect has no program " + std::to_string(index + 1);
    return false;
  }
  error = CollectErrors([&] { SetCurrentProgramNumber(index); });
  return error.empty();
}

}  // namespace qx
