/*
 * Loads a VST 3 module, creates one effect from it and takes both down again. Opening runs in
 * stages, each calling the one before: LoadPlugIn maps the library, IntOpenNoID gets the factory,
 * IntOpenID creates component and controller, and Open connects, sets up and activates them.
 * CloseInstance undoes the last two and keeps the module; Close also drops factory and library.
 * Open, Close and CloseInstance take FComponentLock before FOutputLock. FileNameChanged picks the
 * class to open, and the rest serves presets, pin names and facts about the effect.
 */
#include "TALVST3Host.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "CopyText.h"
#include "MainThreadExecute.h"
#include "PluginSampleIO.h"
#include "SafeFiles.h"
#include "TALVST3Editor.h"
#include "TALVST3Parameters.h"
#include "TPluginFormats.h"
#include "TVST3PresetFile.h"
#include "TVST3ProcessData.h"
#include "TVST3Streams.h"
#include "Vst3Call.h"

namespace qx {

using namespace vst3;

namespace {

constexpr uint32_t kNoResultCode = 0xFFFFFFFFu;

}  // namespace

// Bytes are written in stored order: 00 01 02 up to 0F gives
// {00010203-0405-0607-0809-0A0B0C0D0E0F}. That is 32 digits, four dashes and two braces, 38
// characters, plus the terminator in text[39].
std::string RegistryText(const Uid& id) {
  char text[39];
  const uint8_t* b = id.b;
  std::snprintf(text, sizeof text,
                "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                b[14], b[15]);
  return text;
}

// One loaded module: its exit function runs (when its entry ran or it has none) before the
// library goes. The host releases every plug-in object before it resets this.
struct TVST3Module {
  void* handle = nullptr;
  // Stays false when the entry function refused, so that the exit function is not called for a
  // module that never started.
  bool exitDue = false;
  ~TVST3Module() {
    if (!handle) return;
    if (exitDue) {
      if (auto exit = reinterpret_cast<bool (*)()>(dlsym(handle, TALVST3Host::kExitModuleProcName))) {
        PlugCall([&] { return exit(); }, false);
      }
    }
    dlclose(handle);
  }
};

// ---- the host ----

TALVST3Host::TALVST3Host(std::string name)
    : TALVSTBasicHost(std::move(name)),
      FInputParamChg(TComPtr<TParameterChanges>::Adopt(new TParameterChanges)),
      FOutputParamChg(TComPtr<TParameterChanges>::Adopt(new TParameterChanges(true))),
      FInputEvents(TComPtr<TEventList>::Adopt(new TEventList(kInputEventListSize))),
      FInputBuses(std::make_unique<TALVST3Buses>(this, kInput)),
      FOutputBuses(std::make_unique<TALVST3Buses>(this, kOutput)),
      FParameters(std::make_unique<TALVST3Parameters>(this)),
      FProcessor(std::make_unique<TALVST3Processor>(this)),
      FEditor(std::make_unique<TALVST3Editor>(this)),
      FFactory(std::make_unique<TALVST3FactoryInfo>(this)),
      FClasses(std::make_unique<TALVST3ClassInfos>(this)) {}

TALVST3Host::~TALVST3Host() {
  DisconnectPins();
  try {
    Close();
  } catch (...) {
  }
  FUiPump.Stop();
  MainThreadCancel(this);
}

void TALVST3Host::SetFileName(const std::string& path) {
  QX_UI_THREAD();
  SetProperty(FFileName, path, [this] { FileNameChanged(); });
}

const char* TALVST3Host::ResultText(tresult code) {
  switch (code) {
    case kResultFalse:
      return "Refused (kResultFalse)";
    case kNoInterface:
      return "No Interface";
    case kInvalidArgument:
      return "Invalid Argument";
    case kNotImplemented:
      return "Not Implemented";
    case kInternalError:
      return "Internal Error";
    case kNotInitialized:
      return "Not Initialized";
    case kOutOfMemory:
      return "Out Of Memory";
    default:
      return "An unknown error has occured.";
  }
}

std::string TALVST3Host::ErrorToString(tresult code) { return ResultText(code); }

// Only kResultOk passes; kResultFalse is reported as a refusal. The message joins both parts, as
// in "Can't setup processing. - Not Implemented".
bool TALVST3Host::Check(tresult code, const std::string& text) {
  if (code == kResultOk) return true;
  Error(text + " - " + ErrorToString(code), static_cast<uint32_t>(code));
  return false;
}

void TALVST3Host::ReportError(const std::string& text) { Error(text, kNoResultCode); }

bool TALVST3Host::LoadPlugIn(const std::string& path) {
  // A module that is already loaded is kept whatever path is given, so a change of file has to go
  // through Close first, as FileNameChanged does.
  if (FDLLHandle) return true;
  Close();
  FLoadError.clear();
  if (path.empty()) return LoadFailed("No plug-in file is given.");
  const std::string module = BundleModule(path);
  std::error_code ec;
  if (!std::filesystem::exists(module, ec)) {
    ReportError("File " + module + " does not exist.");
    return false;
  }
  try {
    // The owner exists before dlopen runs, so if the library's start-up code throws, it is
    // destroyed with a null handle and does nothing.
    auto loaded = std::make_unique<TVST3Module>();
    // RTLD_NOW makes missing symbols fail here and not in a later call. RTLD_LOCAL keeps the
    // module's exports to itself, as other plug-ins export the same function names.
    loaded->handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!loaded->handle) {
      const char* why = dlerror();
      ReportError(why ? why : "Can't load " + module);
      return false;
    }
    FDLLHandle = std::move(loaded);
  } catch (...) {
    return LoadFailed("Loading " + module + " failed.");
  }
  return true;
}

bool TALVST3Host::IntOpenNoID() {
  // The lock is taken again by nested steps (Open, IntOpenID, this one, Close), so it has to allow
  // re-entry by the thread that holds it.
  TSLWriteSection w(FComponentLock);
  if (FPluginFactory) return true;
  if (!LoadPlugIn(FileName())) return false;
  void* handle = FDLLHandle->handle;
  if (auto entry = reinterpret_cast<bool (*)(void*)>(dlsym(handle, kInitModuleProcName))) {
    if (!PlugCall([&] { return entry(handle); }, false)) {
      ReportError("Can't initialize plugin internally.");
      return false;
    }
  }
  FDLLHandle->exitDue = true;
  auto getFactory = reinterpret_cast<IPluginFactory* (*)()>(dlsym(handle, kGetPluginFactoryProcName));
  if (!getFactory) return LoadFailed(FileName() + " is not a VST 3 plug-in: it does not export GetPluginFactory.");
  // The factory comes with a reference for the caller.
  FPluginFactory = TComPtr<IPluginFactory>::Adopt(
      PlugCall([&] { return getFactory(); }, static_cast<IPluginFactory*>(nullptr)));
  if (!FPluginFactory) return LoadFailed("The plug-in's GetPluginFactory returned no factory.");
  FPluginFactory2 = FPluginFactory.Query<IPluginFactory2>();
  return FillFactoryInfo();
}

bool TALVST3Host::FillFactoryInfo() {
  if (!FPluginFactory) return false;
  PFactoryInfo info{};
  IPluginFactory* f = FPluginFactory.get();
  if (!Check(PlugCall([&] { return f->getFactoryInfo(&info); }), "Can't get VST3 factory information.")) {
    return false;
  }
  TSLWriteSection w(FComponentLock);
  FFactory->FVendor = CopyText(info.vendor, sizeof info.vendor);
  FFactory->FURL = CopyText(info.url, sizeof info.url);
  FFactory->FEMail = CopyText(info.email, sizeof info.email);
  uint32_t flags = 0;
  // The plug-in's bits are translated one by one and others are dropped: 18 is 16 + 2 and becomes
  // ffUnicode | ffLicenseCheck.
  if (info.flags & 1) flags |= ffClassesDiscardable;
  if (info.flags & 2) flags |= ffLicenseCheck;
  if (info.flags & 8) flags |= ffComponentNonDiscardable;
  if (info.flags & 16) flags |= ffUnicode;
  FFactory->FFlags = flags;
  return true;
}

bool TALVST3Host::IntOpenID() {
  TSLWriteSection w(FComponentLock);
  if (FIntOpenedID) return true;
  if (!IntOpenNoID()) return false;
  const Uid cid = FProcessor->ID();
  // A zero identifier means that no class was chosen. The module is closed before the failure is
  // reported, and the text depends on whether a certain class was asked for.
  if (cid.IsZero()) {
    Close();
    if (!PluginId().empty()) return LoadFailed("The plug-in module holds no class \"" + PluginId() + "\".");
    return LoadFailed("The plug-in has no audio effect class.");
  }
  FHostContext = TComPtr<TVST3Notifications>::Adopt(new TVST3Notifications);
  FHostContext->HostName = [this] { return HostName(); };
  FHostContext->OnPerformEdit = [this](ParamID id, ParamValue v) { QueueParameterChange(id, v); };
  FHostContext->OnRestart = [this](int32_t flags) { return RequestRestart(flags); };
  // Both pointers share the one FHostContext object, seen through two interfaces. It goes to the
  // plug-in as context and, in Open, to the controller as its component handler.
  FHostApplication = TComPtr<IHostApplication>::Share(FHostContext.get());
  FComponentHandler = TComPtr<IComponentHandler>::Share(FHostContext.get());
  FParameterTransfer.Clear();
  FUnknown* context = FHostApplication.get();

  IPluginFactory* f = FPluginFactory.get();
  void* obj = nullptr;
  tresult r = PlugCall([&] { return f->createInstance(cid.data(), IComponent::iid.data(), &obj); });
  // Success without an object would slip through Check, so it is turned into a missing interface.
  if (r == kResultOk && !obj) r = kNoInterface;
  FProcessorComp = TComPtr<IComponent>::Adopt(r == kResultOk ? static_cast<IComponent*>(obj) : nullptr);
  if (!Check(r, "Can't get processor.")) return false;
  IComponent* comp = FProcessorComp.get();
  if (!Check(PlugCall([&] { return comp->initialize(context); }),
             "Can't create VST3 processor component.")) {
    return false;
  }
  // Set at once, so that CloseInstance terminates the component even if a later step of the
  // opening fails.
  FComponentInitialized = true;

  if (auto own = FProcessorComp.Query<IEditController>()) {
    // A single-component plug-in is its own controller: initialised once (above), never
    // connected to itself, terminated once.
    FEditController = own;
    FSingleComponent = true;
  } else {
    TUID controllerID{};
    // An effect without a controller class, or whose controller cannot be created, still opens
    // with FEditController empty. A controller that exists but refuses initialize stops the
    // opening.
    if (PlugCall([&] { return comp->getControllerClassId(controllerID); }) == kResultOk &&
        !Uid::FromBytes(controllerID).IsZero()) {
      obj = nullptr;
      r = PlugCall([&] { return f->createInstance(controllerID, IEditController::iid.data(), &obj); });
      if (r == kResultOk && obj) {
        FEditController = TComPtr<IEditController>::Adopt(static_cast<IEditController*>(obj));
        IEditController* ctrl = FEditController.get();
        if (!Check(PlugCall([&] { return ctrl->initialize(context); }),
                   "Can't create VST3 edit controller.\r\nEditor class ID: " +
                       RegistryText(Uid::FromBytes(controllerID)))) {
          return false;
        }
      }
    }
  }
  FIntOpenedID = true;
  return true;
}

bool TALVST3Host::Open() {
  TSLWriteSection w(FComponentLock);
  // An open effect just has its factory texts read again; the comma drops that result, so Open
  // still reports true.
  if (FOpened) return FillFactoryInfo(), true;
  if (!IntOpenID()) return false;
  IComponent* comp = FProcessorComp.get();
  if (FEditController) {
    IEditController* ctrl = FEditController.get();
    FEditController2 = FEditController.Query<IEditController2>();
    IComponentHandler* handler = FComponentHandler.get();
    PlugCall([&] { return ctrl->setComponentHandler(handler); });
    auto compPoint = FProcessorComp.Query<IConnectionPoint>();
    auto ctrlPoint = FEditController.Query<IConnectionPoint>();
    // Messages between the two halves need a connection point on each side. FConnected is
    // remembered so that CloseInstance undoes just a connection made here.
    if (compPoint && ctrlPoint && !FSingleComponent) {
      PlugCall([&] { return compPoint->connect(ctrlPoint.get()); });
      PlugCall([&] { return ctrlPoint->connect(compPoint.get()); });
      FConnected = true;
    }
    // The controller learns the component's state.
    if (auto state = ComponentState(comp)) {
      PlugCall([&] { return ctrl->setComponentState(state.get()); });
    }
  }
  tresult r = kNoInterface;
  FAudioProcessor = FProcessorComp.Query<IAudioProcessor>(&r);
  if (!Check(r, "Can't get VST3 audio processor (effect).")) return false;

  // Block size, rate and sample size are set before SetActive, since VST 3 allows setupProcessing
  // only on an inactive component.
  FProcesAsReal = Precision() == TALVSTPrecision::vstp64;
  ProcessSetup setup{kRealtime, FProcesAsReal ? kSample64 : kSample32,
                     static_cast<int32_t>(BufferSize()), FSampleRate.load()};
  IAudioProcessor* proc = FAudioProcessor.get();
  if (!Check(PlugCall([&] { return proc->setupProcessing(setup); }), "Can't setup processing.")) {
    return false;
  }
  if (!Check(FStage.SetActive(comp, true), "Can't activate VST3 audio processor (effect).")) return false;
  ReadLatencyAndTail();
  {
    TSLWriteSection out(FOutputLock);
    ClearProcessData();
  }
  FParameters->PopulateParams();
  PopulatePinNames();
  {
    BusInfo in{}, out{};
    const bool hasIn = PlugCall([&] { return comp->getBusInfo(kAudio, kInput, 0, in); }) == kResultOk;
    const bool hasOut = PlugCall([&] { return comp->getBusInfo(kAudio, kOutput, 0, out); }) == kResultOk;
    // Without audio in and out it is no effect (an instrument or an event processor): refused
    // here, so that both hosting modes say the same instead of one passing the audio by.
    if (!hasIn || !hasOut) {
      Close();
      return LoadFailed(std::string("The plug-in has no audio ") + (hasIn ? "output" : "input") + ": it is not an effect.");
    }
    // Mono means one channel on both sides; mono in with stereo out does not count.
    FMonoEffect = in.channelCount == 1 && out.channelCount == 1;
  }
  UpdateBypass();
  // Set this late so that an opening that failed on the way does not count as open.
  FOpened = true;
  // Reopened while a stream runs (enabled again, or another file): the new instance gets
  // its buffers and starts processing at once.
  if (FStreaming) StartProcessing();
  return true;
}

void TALVST3Host::Close() {
  TSLWriteSection w(FComponentLock);
  if (!FDLLHandle) return;
  CloseInstance();
  TSLWriteSection out(FOutputLock);
  FClasses->Clear();
  // The factories' code is in the library, so they are released before FDLLHandle.reset() runs the
  // exit function and unloads it.
  FPluginFactory2.reset();
  FPluginFactory.reset();
  FDLLHandle.reset();
}

// The effect's objects go; the module and its factory stay for the next class or reopening.
void TALVST3Host::CloseInstance() {
  TSLWriteSection w(FComponentLock);
  // A processing step in flight finishes first; the audio path sees no plug-in from here on.
  TSLWriteSection out(FOutputLock);
  FOpened = false;
  FIntOpenedID = false;
  FRestartFlags = 0;
  // The view comes from the controller, so it is released while the controller still works.
  FEditor->DestroyView();
  FParameters->ClearParams();
  if (FEditController) {
    IEditController* ctrl = FEditController.get();
    auto compPoint = FProcessorComp.Query<IConnectionPoint>();
    auto ctrlPoint = FEditController.Query<IConnectionPoint>();
    if (FConnected && compPoint && ctrlPoint) {
      PlugCall([&] { return compPoint->disconnect(ctrlPoint.get()); });
      PlugCall([&] { return ctrlPoint->disconnect(compPoint.get()); });
      FConnected = false;
    }
    // The handler is withdrawn before terminate, so the controller has no host to report edits to
    // while it shuts down. A single component is terminated once, further down, through
    // FProcessorComp.
    PlugCall([&] { return ctrl->setComponentHandler(nullptr); });
    if (!FSingleComponent) PlugCall([&] { return ctrl->terminate(); });
  }
  FSingleComponent = false;
  ReleaseTwin();
  FPrepared = {};
  if (IAudioProcessor* proc = FAudioProcessor.get(); proc && FStage.Processing()) FStage.SetProcessing(proc, false);
  FProcessing = false;
  if (IComponent* comp = FProcessorComp.get()) {
    const bool wasActive = FStage.Active();
    if (wasActive) FStage.SetActive(comp, false);
    // A component that was initialised is terminated even when it never became active.
    if (wasActive || FComponentInitialized) PlugCall([&] { return comp->terminate(); });
  }
  FStage.Reset();
  FComponentInitialized = false;
  ClearProcessData();
  // Interfaces of one object go before the object itself (some plug-ins count them apart).
  FAudioProcessor.reset();
  FEditController2.reset();
  FEditController.reset();
  FProcessorComp.reset();
  // The plug-in may keep references of its own to the context, and the callbacks in it capture
  // this host, so it is detached before the host's pointers go.
  if (FHostContext) FHostContext->Detach();
  FHostApplication.reset();
  FComponentHandler.reset();
  FHostContext.reset();
}

// The class to load: the one PluginId() names (its identifier in either written form, or its
// name), else the module's first audio effect class, else its first class.
void TALVST3Host::FileNameChanged() {
  // Read before Close clears it; an effect that was open is opened again once the new class is
  // set.
  const bool wasOpened = Opened();
  Close();
  const std::string wanted = PluginId();
  TALVST3ClassInfoRef chosen, firstEffect, first;
  const int32_t n = FileName().empty() ? 0 : FClasses->Count();
  // Without an identifier the list is read only as far as the first effect class.
  for (int32_t i = 0; i < n && !(wanted.empty() && firstEffect); ++i) {
    auto c = FClasses->Items(i);
    if (!c) continue;
    if (!first) first = c;
    if (!firstEffect && c->Category() == kVstAudioEffectClass) firstEffect = c;
    if (!wanted.empty() && !chosen &&
        (c->Name() == wanted || RegistryText(c->ID()) == wanted || TVST3PresetFile::ClassIDText(c->ID()) == wanted)) {
      chosen = c;
    }
  }
  // A class that was asked for but not found is not replaced by the first effect: chosen stays
  // empty and the processor's name is cleared.
  if (wanted.empty()) chosen = firstEffect ? firstEffect : first;
  if (chosen) {
    FProcessor->SetID(chosen->ID());
  } else {
    FProcessor->SetName("");
  }
  if (wasOpened) Open();
  // This has the last word: if the effect is not enabled, or no class is set, it closes what the
  // line above may have opened.
  DoEnabledChange();
}

void TALVST3Host::DoEnabledChange() {
  if (!FileName().empty() && !FProcessor->ID().IsZero() && Enabled()) {
    Open();
  } else {
    Close();
  }
}

void TALVST3Host::PopulatePinNames() {
  const auto name = [](TALVST3Buses& buses, size_t pins, auto&& pin) {
    // Bus i names pin i as far as both exist: with two pins and one bus, just pin 0 is renamed.
    const auto n = std::min(pins, static_cast<size_t>(buses.Count()));
    for (size_t i = 0; i < n; ++i) pin(i).SetName(buses.Items(static_cast<int32_t>(i)).Name());
  };
  name(*FInputBuses, InputPinCount(), [this](size_t i) -> TOWPin& { return InputPin(i); });
  name(*FOutputBuses, OutputPinCount(), [this](size_t i) -> TOWPin& { return OutputPin(i); });
}

// Edits the plug-in reports through OnPerformEdit arrive here and wait in the queue; loading or
// saving a preset flushes them first.
void TALVST3Host::QueueParameterChange(ParamID id, ParamValue value) {
  FParameterTransfer.Push_ui(id, value);
}

bool TALVST3Host::SavePresetFile(const std::string& path, std::string& error) {
  if (LowerExtension(path) != ".vstpreset") {
    error = "a VST 3 effect saves a .vstpreset file, not " + path;
    return false;
  }
  if (!Opened()) {
    error = "no effect is open";
    return false;
  }
  error = CollectErrors([&] {
    // Changes still queued are flushed so that the saved state contains them. Errors reported
    // inside are collected as text, and empty text means success.
    FlushParameterChanges();
    Processor().SavePreset(path);
  });
  return error.empty();
}

std::string TALVST3Host::EffectName() { return Processor().Name(); }

std::vector<TALVSTBasicHost::TPluginChoice> TALVST3Host::PluginsInFile() {
  std::vector<TPluginChoice> list;
  for (int32_t i = 0, n = FileName().empty() ? 0 : FClasses->Count(); i < n; ++i) {
    if (auto c = FClasses->Items(i); c && c->Category() == kVstAudioEffectClass) {
      // The identifier is given in a form that FileNameChanged accepts as PluginId.
      list.push_back({RegistryText(c->ID()), c->Name()});
    }
  }
  if (list.size() < 2) list.clear();  // a module of one effect: nothing to choose
  return list;
}

TALVSTBasicHost::TEffectFacts TALVST3Host::Facts() {
  TEffectFacts f;
  f.vendor = Factory().Vendor();
  if (auto cls = Processor().ProcessorClass()) {
    // The class's own vendor wins over the factory's. Subcategories are joined with a bar, so Fx
    // and Delay give Fx|Delay; with none, the class category is used.
    if (!cls->Vendor().empty()) f.vendor = cls->Vendor();
    for (const auto& sub : cls->SubCategories()) f.category += (f.category.empty() ? "" : "|") + sub;
    if (f.category.empty()) f.category = cls->Category();
    f.version = cls->Version();
  }
  auto mainChannels = [](TALVST3Buses& buses) {
    // Bus 0 is taken as the main one. A negative channel count becomes 0, since the cast would
    // turn -1 into 4294967295.
    return buses.Count() > 0 ? static_cast<uint32_t>(std::max(0, buses.Items(0).ChannelCount())) : 0u;
  };
  f.inputs = mainChannels(Inputs());
  f.outputs = mainChannels(Outputs());
  f.instrument = f.category.find("Instrument") != std::string::npos;
  f.latency = LatencySamples();
  return f;
}

bool TALVST3Host::LoadPresetFile(const std::string& path, std::string& error) {
  if (LowerExtension(path) != ".vstpreset") {
    error = "a VST 3 effect takes a .vstpreset file, not " + path;
    return false;
  }
  // An empty text from CheckSettingsFile lets the load go on; otherwise nothing is flushed and the
  // effect keeps its state.
  if (error = CheckSettingsFile(path); !error.empty()) return false;
  error = CollectErrors([&] {
    // Changes still waiting are older than the preset: they go first, not after it.
    FlushParameterChanges();
    Processor().LoadPreset(path);
  });
  return error.empty();
}

}  // namespace qx
