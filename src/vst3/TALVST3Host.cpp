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

std::string RegistryText(const Uid& id) {
  char text[39];
  const uint8_t* b = id.b;
  std::snprintf(text, sizeof text,
                "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                b[14], b[15]);
  return text;
}

}  // namespace

// One loaded module: its exit function runs (when its entry ran or it has none) before the
// library goes. The host releases every plug-in object before it resets this.
struct TVST3Module {
  void* handle = nullptr;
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

// ---- class descriptions ----

TALVST3ClassInfo::TALVST3ClassInfo(const PClassInfo& info)
    : FID(Uid::FromBytes(info.cid)),
      FCardinality(info.cardinality),
      FCategory(CopyText(info.category, sizeof info.category)),
      FName(CopyText(info.name, sizeof info.name)) {}

TALVST3ProcessorInfo2::TALVST3ProcessorInfo2(const PClassInfo2& info)
    : FFlags(info.classFlags),
      FVendor(CopyText(info.vendor, sizeof info.vendor)),
      FVersion(CopyText(info.version, sizeof info.version)),
      FSdkVersion(CopyText(info.sdkVersion, sizeof info.sdkVersion)) {
  FID = Uid::FromBytes(info.cid);
  FCardinality = info.cardinality;
  FCategory = CopyText(info.category, sizeof info.category);
  FName = CopyText(info.name, sizeof info.name);
  const std::string subs = CopyText(info.subCategories, sizeof info.subCategories);
  size_t start = 0;
  while (start <= subs.size() && !subs.empty()) {
    const size_t bar = subs.find('|', start);
    FSubCategories.push_back(subs.substr(start, bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
}

int32_t TALVST3ClassInfos::Count() {
  if (!FHasList) {
    FOwner->IntOpenNoID();
    if (!FOwner->FPluginFactory) return 0;
    const int32_t n = PlugCall([&] { return FOwner->FPluginFactory->countClasses(); }, 0);
    FList.assign(static_cast<size_t>(std::max(n, 0)), nullptr);
    FHasList = true;
  }
  return static_cast<int32_t>(FList.size());
}

TALVST3ClassInfoRef TALVST3ClassInfos::Items(int32_t index) {
  FOwner->IntOpenNoID();
  Count();
  if (!FHasList || index < 0 || static_cast<size_t>(index) >= FList.size()) {
    throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
  }
  auto& slot = FList[static_cast<size_t>(index)];
  if (slot) return slot;
  if (auto* f2 = FOwner->FPluginFactory2.get()) {
    PClassInfo2 info{};
    if (FOwner->Check(PlugCall([&] { return f2->getClassInfo2(index, &info); }),
                      "Can't get extended class information.")) {
      slot = std::make_shared<TALVST3ProcessorInfo2>(info);
    }
  } else if (auto* f = FOwner->FPluginFactory.get()) {
    PClassInfo info{};
    if (FOwner->Check(PlugCall([&] { return f->getClassInfo(index, &info); }),
                      "Can't get class information.")) {
      slot = std::make_shared<TALVST3ClassInfo>(info);
    }
  }
  return slot;
}

void TALVST3ClassInfos::Clear() {
  FList.clear();
  FHasList = false;
}

std::string TALVST3FactoryInfo::Vendor() {
  FOwner->IntOpenID();
  return FVendor;
}
std::string TALVST3FactoryInfo::URL() {
  FOwner->IntOpenID();
  return FURL;
}
std::string TALVST3FactoryInfo::EMail() {
  FOwner->IntOpenID();
  return FEMail;
}
uint32_t TALVST3FactoryInfo::Flags() {
  FOwner->IntOpenID();
  return FFlags;
}

// ---- processor class choice ----

TALVST3Processor::TALVST3Processor(TALVST3Host* owner)
    : FOwner(owner), FInfo(std::make_shared<TALVST3ClassInfo>()) {}

TALVST3ClassInfoRef TALVST3Processor::ProcessorClass() const {
  TSLReadSection r(FOwner->FComponentLock);
  return FInfo;
}

bool TALVST3Processor::Available() const {
  const auto info = ProcessorClass();
  return !info->Name().empty() && !info->ID().IsZero();
}

Uid TALVST3Processor::ID() const { return ProcessorClass()->ID(); }
std::string TALVST3Processor::Name() const { return ProcessorClass()->Name(); }
std::string TALVST3Processor::CID() const { return RegistryText(ID()); }

void TALVST3Processor::SetCID(const std::string& text) {
  std::string digits;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  Uid id;
  if (digits.size() == 32 && TVST3PresetFile::ParseClassIDText(digits.c_str(), id)) SetID(id);
}

template <class Match>
void TALVST3Processor::Choose(bool sameAsNow, Match&& match, bool enabledChange) {
  TSLWriteSection w(FOwner->FComponentLock);
  if (sameAsNow) return;
  const bool wasOpened = FOwner->Opened();
  FOwner->IntOpenNoID();
  FInfo = std::make_shared<TALVST3ClassInfo>();
  auto& classes = FOwner->Classes();
  const int32_t n = classes.Count();
  for (int32_t i = 0; i < n; ++i) {
    auto item = classes.Items(i);
    if (item && match(item)) {
      FInfo = item;
      break;
    }
  }
  FOwner->CloseInstance();
  if (wasOpened) FOwner->Open();
  if (enabledChange) FOwner->DoEnabledChange();
}

void TALVST3Processor::SetID(const Uid& id) {
  Choose(ID() == id, [&](const TALVST3ClassInfoRef& c) { return c->ID() == id; }, true);
}

void TALVST3Processor::SetName(const std::string& name) {
  Choose(Name() == name, [&](const TALVST3ClassInfoRef& c) { return c->Name() == name; }, false);
}

void TALVST3Processor::SetProcessorClass(const TALVST3ClassInfoRef& info) {
  Choose(ProcessorClass() == info, [&](const TALVST3ClassInfoRef& c) { return c == info; }, false);
}

void TALVST3Processor::SavePreset() { SavePreset(FOwner->PresetFileName()); }
void TALVST3Processor::LoadPreset() { LoadPreset(FOwner->PresetFileName()); }

// A preset holds the component's state and, when the plug-in has one, its controller's (what
// only the editor keeps); loading hands the component's state to the controller as well, so
// that the editor and the parameter list show what is now heard.
// The preset is written beside its name and renamed once whole, so that a plug-in that fails
// to give its state leaves an existing preset as it was.
void TALVST3Processor::SavePreset(const std::string& fileName) {
  const std::string temp = TempBeside(fileName);
  tresult r = kResultFalse;
  {
    auto stream = TFileBStream::Open(temp, "wb");
    r = FOwner->Component() && stream
            ? TVST3PresetFile::SavePreset(stream, ID(), FOwner->Component(), FOwner->Controller())
            : kResultFalse;
  }
  if (r != kResultOk) {
    ::unlink(temp.c_str());
  } else if (!RenameIntoPlace(temp, fileName).empty()) {
    r = kResultFalse;
  }
  FOwner->Check(r, "Can't save VST3 preset file.");
}

void TALVST3Processor::LoadPreset(const std::string& fileName) {
  auto stream = TFileBStream::Open(fileName, "rb");
  if (!FOwner->Component()) {
    FOwner->Check(kResultFalse, "Can't load VST3 preset file.");
    return;
  }
  std::string why = stream ? "" : "The file cannot be read.";
  const tresult r = stream ? TVST3PresetFile::LoadPreset(stream, ID(), FOwner->Component(), FOwner->Controller(),
                                                         nullptr, &why)
                           : kResultFalse;
  if (r == kResultOk) {
    FOwner->SyncTwinState();
  } else {
    FOwner->ReportError("Can't load VST3 preset file. - " + why);
  }
}

// ---- buses ----

bool TALVST3Bus::Populate() {
  if (!FOwner->IntOpenID() || !FOwner->FProcessorComp) return false;
  return ReadBus(FOwner->FProcessorComp.get(), FDirection, FIndex, FBusInfo);
}

std::string TALVST3Bus::Name() {
  Populate();
  return ToUtf8(FBusInfo.name, 128);
}
TALVST3BusType TALVST3Bus::BusType() {
  Populate();
  return FBusInfo.busType == kMain ? TALVST3BusType::btMain : TALVST3BusType::btAuxiliary;
}
int32_t TALVST3Bus::ChannelCount() {
  Populate();
  return FBusInfo.channelCount;
}
TALVST3MediaType TALVST3Bus::MediaType() {
  Populate();
  return FBusInfo.mediaType == kAudio ? TALVST3MediaType::mtAudio : TALVST3MediaType::mtEvent;
}
uint32_t TALVST3Bus::BusFlags() {
  Populate();
  return (FBusInfo.flags & kDefaultActive) ? uint32_t{bfDefaultActive} : 0u;
}

int32_t TALVST3Buses::Count() {
  // Counting may instantiate the plug-in, so it takes the lock for writing.
  TSLWriteSection w(FOwner->FComponentLock);
  if (!FOwner->IntOpenID() || !FOwner->FProcessorComp) return 0;
  IComponent* c = FOwner->FProcessorComp.get();
  return std::max(PlugCall([&] { return c->getBusCount(kAudio, FDirection); }, 0), 0);
}

TALVST3Bus& TALVST3Buses::Items(int32_t index) {
  if (index < 0) throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
  while (FItems.size() <= static_cast<size_t>(index)) {
    FItems.push_back(
        std::make_unique<TALVST3Bus>(FOwner, static_cast<int32_t>(FItems.size()), FDirection));
  }
  return *FItems[static_cast<size_t>(index)];
}

// ---- the host ----

// The right channel's instance of a mono effect: set up, started, flushed and stopped by the
// same steps as the first, in the same order, so that both delay and colour alike.
struct TALVST3Host::TTwin {
  TComPtr<IComponent> comp;
  TComPtr<IAudioProcessor> proc;
  TComPtr<TParameterChanges> outChanges = TComPtr<TParameterChanges>::Adopt(new TParameterChanges(true));
  TVST3Stage stage;
  std::vector<int32_t> channels[2];
  TVST3BusBuffers inputs, outputs;
  ProcessData data{};
  bool initialized = false;
};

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

bool TALVST3Host::Check(tresult code, const std::string& text) {
  if (code == kResultOk) return true;
  Error(text + " - " + ErrorToString(code), static_cast<uint32_t>(code));
  return false;
}

void TALVST3Host::ReportError(const std::string& text) { Error(text, kNoResultCode); }

bool TALVST3Host::LoadPlugIn(const std::string& path) {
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
    auto loaded = std::make_unique<TVST3Module>();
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
  if (cid.IsZero()) {
    Close();
    if (!PluginId().empty()) return LoadFailed("The plug-in module holds no class \"" + PluginId() + "\".");
    return LoadFailed("The plug-in has no audio effect class.");
  }
  FHostContext = TComPtr<TVST3Notifications>::Adopt(new TVST3Notifications);
  FHostContext->HostName = [this] { return HostName(); };
  FHostContext->OnPerformEdit = [this](ParamID id, ParamValue v) { QueueParameterChange(id, v); };
  FHostContext->OnRestart = [this](int32_t flags) { return RequestRestart(flags); };
  FHostApplication = TComPtr<IHostApplication>::Share(FHostContext.get());
  FComponentHandler = TComPtr<IComponentHandler>::Share(FHostContext.get());
  FParameterTransfer.Clear();
  FUnknown* context = FHostApplication.get();

  IPluginFactory* f = FPluginFactory.get();
  void* obj = nullptr;
  tresult r = PlugCall([&] { return f->createInstance(cid.data(), IComponent::iid.data(), &obj); });
  if (r == kResultOk && !obj) r = kNoInterface;
  FProcessorComp = TComPtr<IComponent>::Adopt(r == kResultOk ? static_cast<IComponent*>(obj) : nullptr);
  if (!Check(r, "Can't get processor.")) return false;
  IComponent* comp = FProcessorComp.get();
  if (!Check(PlugCall([&] { return comp->initialize(context); }),
             "Can't create VST3 processor component.")) {
    return false;
  }
  FComponentInitialized = true;

  if (auto own = FProcessorComp.Query<IEditController>()) {
    // A single-component plug-in is its own controller: initialised once (above), never
    // connected to itself, terminated once.
    FEditController = own;
    FSingleComponent = true;
  } else {
    TUID controllerID{};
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

  FProcesAsReal = Precision() == TALVSTPrecision::vstp64;
  ProcessSetup setup{kRealtime, FProcesAsReal ? kSample64 : kSample32,
                     static_cast<int32_t>(BufferSize()), FSampleRate.load()};
  IAudioProcessor* proc = FAudioProcessor.get();
  if (!Check(PlugCall([&] { return proc->setupProcessing(setup); }), "Can't setup processing.")) {
    return false;
  }
  if (!Check(FStage.SetActive(comp, true), "Can't activate VST3 audio processor (effect).")) return false;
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
    FMonoEffect = in.channelCount == 1 && out.channelCount == 1;
  }
  UpdateBypass();
  FOpened = true;
  // Reopened while a stream runs (enabled again, or another file): the new instance gets
  // its buffers and starts processing at once.
  if (FStreaming && !FInStreamStart) StartProcessing();
  return true;
}

void TALVST3Host::Close() {
  TSLWriteSection w(FComponentLock);
  if (!FDLLHandle) return;
  CloseInstance();
  TSLWriteSection out(FOutputLock);
  FClasses->Clear();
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
  if (FHostContext) FHostContext->Detach();
  FHostApplication.reset();
  FComponentHandler.reset();
  FHostContext.reset();
}

// The class to load: the one PluginId() names (its identifier in either written form, or its
// name), else the module's first audio effect class, else its first class.
void TALVST3Host::FileNameChanged() {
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
  if (wanted.empty()) chosen = firstEffect ? firstEffect : first;
  if (chosen) {
    FProcessor->SetID(chosen->ID());
  } else {
    FProcessor->SetName("");
  }
  if (wasOpened) Open();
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
    const auto n = std::min(pins, static_cast<size_t>(buses.Count()));
    for (size_t i = 0; i < n; ++i) pin(i).SetName(buses.Items(static_cast<int32_t>(i)).Name());
  };
  name(*FInputBuses, InputPinCount(), [this](size_t i) -> TOWPin& { return InputPin(i); });
  name(*FOutputBuses, OutputPinCount(), [this](size_t i) -> TOWPin& { return OutputPin(i); });
}

void TALVST3Host::QueueParameterChange(ParamID id, ParamValue value) {
  FParameterTransfer.Push_ui(id, value);
}

// ---- processing ----

void TALVST3Host::ClearProcessData() {
  FProcessData = ProcessData{};
  FProcessAudio = nullptr;
}

void TALVST3Host::ReleaseProcessBuffers() {
  ClearProcessData();
  FInputs.Clear();
  FOutputs.Clear();
}

void TALVST3Host::StreamStarted() {
  QX_AUDIO_THREAD();
  FAB.Restart(RunningFormat(), GetOutputBufferSize());
  FSampleRate = RunningFormat().SampleRate();
  FStreaming = true;
  bool opened = false;
  FInStreamStart = true;
  try {
    // An open plug-in is not asked anything here (Open would read the factory again).
    opened = FOpened || Open();
  } catch (...) {
    // Reported through OnError already; an exception must not unwind the audio thread.
  }
  FInStreamStart = false;
  if (opened) StartProcessing();
}

// Sets the plug-in up for a stream of `rate` Hz in blocks of `block` frames on `channels`
// channels: setup, buses, activation, and the right channel's instance of a mono effect.
bool TALVST3Host::PrepareProcessing(double rate, uint32_t block, unsigned channels) {
  FPrepared = {};
  ReleaseTwin();
  IComponent* comp = FProcessorComp.get();
  IAudioProcessor* proc = FAudioProcessor.get();
  if (!comp || !proc) return false;
  FProcesAsReal = Precision() == TALVSTPrecision::vstp64;
  ProcessSetup setup{kRealtime, FProcesAsReal ? kSample64 : kSample32, static_cast<int32_t>(block), rate};
  // Bus layouts as the plug-in has them now are kept for the stream's buffers.
  tresult r = kResultOk;
  if (const char* failed = SetUpProcessor(comp, proc, FStage, setup, FBusChannels, r)) return Check(r, failed);
  if (FMonoEffect && channels >= 2 && !FBusChannels[0].empty() && !FBusChannels[1].empty() &&
      FBusChannels[0][0] == 1 && FBusChannels[1][0] == 1) {
    PrepareTwin(setup);
  }
  FPrepared = {rate, block, channels, true};
  return true;
}

void TALVST3Host::Prepare(const TALWaveFormatExtensible& format) {
  QX_UI_THREAD();
  if (!Open()) return;
  TSLWriteSection out(FOutputLock);
  if (FProcessing) return;  // a running stream keeps what it started with
  FSampleRate = format.SampleRate();
  try {
    PrepareProcessing(format.SampleRate(), BufferSize(), format.Channels());
  } catch (...) {
    // Reported through OnError; the stream start tries again.
  }
}

void TALVST3Host::StartProcessing() {
  TSLWriteSection out(FOutputLock);
  ReleaseProcessBuffers();
  IAudioProcessor* proc = FAudioProcessor.get();
  if (!FProcessorComp || !proc) return;
  const uint32_t block = BufferSize();
  const TALWaveFormatExtensible format = RunningFormat();
  FAudioBuffer = IALAudioBuffer::Create(format, block);
  try {
    // Prepared on the UI thread for this very stream, the plug-in is only told that
    // processing starts; otherwise (a host nobody prepared, or another format) it is set up
    // here first.
    if (!(FPrepared.valid && FPrepared.rate == FSampleRate.load() && FPrepared.block == block &&
          FPrepared.channels == format.Channels())) {
      ++FSetUpOnStreamThread;
      if (!PrepareProcessing(FSampleRate.load(), block, format.Channels())) return;
    }
    // Input buses fed by a pin carry the stream; those beyond are silent, and say so.
    FInputs.Build(FBusChannels[0], block, InputPinCount());
    FOutputs.Build(FBusChannels[1], block);
    SetAudio(FProcessData, FProcesAsReal, block, FInputs, FOutputs);
    FProcessData.inputParameterChanges = FInputParamChg.get();
    FProcessData.outputParameterChanges = FOutputParamChg.get();
    FProcessData.inputEvents = FInputEvents.get();
    FTransport.Start(FSampleRate.load(), TPluginTransport::kDefaultTempo);
    FProcessContext = ProcessContext{};
    FProcessData.processContext = &FProcessContext;
    if (!Check(FStage.SetProcessing(proc, true), "Can't start processing.")) return;
    FProcessing = true;
    FProcessAudio = proc;
    FOutputTransfer.Clear();
    FUiPump.Start();
    StartTwinProcessing();
  } catch (...) {
    // Reported through OnError; the stream goes on without the plug-in.
  }
}

bool TALVST3Host::CalculateSendOutput() {
  QX_AUDIO_THREAD();
  TSLWriteSection out(FOutputLock);
  if (!FAudioBuffer || Faulting()) return false;
  if (!Enabled()) {
    const size_t n = std::min(InputPinCount(), OutputPinCount());
    for (size_t i = 0; i < n; ++i) {
      LoadInput(i, *FAudioBuffer);
      SendOutput(i, FAudioBuffer);
    }
    return false;
  }
  const auto numInputs = static_cast<size_t>(FProcessData.numInputs);
  const auto numOutputs = static_cast<size_t>(FProcessData.numOutputs);
  for (size_t i = 0; i < std::min(InputPinCount(), numInputs); ++i) {
    LoadInput(i, *FAudioBuffer);
    if (i == 0) FAB.KeepDry(*FAudioBuffer);
    const AudioBusBuffers& bus = FInputs.Bus(i);
    for (int32_t c = 0; c < bus.numChannels; ++c) {
      const auto ch = static_cast<unsigned>(c);
      if (FProcesAsReal) {
        plugin_io::ReadChannel(*FAudioBuffer, ch, bus.channelBuffers64[c]);
      } else {
        plugin_io::ReadChannel(*FAudioBuffer, ch, bus.channelBuffers32[c]);
      }
    }
  }
  if (IAudioProcessor* proc = FProcessAudio) {
    FInputParamChg->Clear_audio();
    FParameterTransfer.Pop_audio(*FInputParamChg.get());
    FOutputParamChg->Clear_audio();
    UpdateProcessContext();
    const tresult r = PlugCall([&] { return proc->process(FProcessData); });
    if (TTwin* t = FTwin.get(); t && t->stage.Processing()) {
      // The right channel through the second instance, with the same changes and transport.
      const AudioBusBuffers& in = t->inputs.Bus(0);
      if (FProcesAsReal) {
        plugin_io::ReadChannel(*FAudioBuffer, 1, in.channelBuffers64[0]);
      } else {
        plugin_io::ReadChannel(*FAudioBuffer, 1, in.channelBuffers32[0]);
      }
      t->outChanges->Clear_audio();
      IAudioProcessor* twin = t->proc.get();
      PlugCall([&] { return twin->process(t->data); });
    }
    FTransport.Advance(FProcessData.numSamples);
    // What the processor reports (meters, gain reduction) goes to its controller, so the
    // editor shows it; the UI pump delivers it.
    for (int32_t i = 0, n = FOutputParamChg->getParameterCount(); i < n; ++i) {
      IParamValueQueue* q = FOutputParamChg->getParameterData(i);
      int32_t offset = 0;
      ParamValue value = 0;
      if (q && q->getPoint(q->getPointCount() - 1, offset, value) == kResultOk) {
        FOutputTransfer.Push_audio(q->getParameterId(), value);
      }
    }
    if (r != kResultOk) {
      // A plug-in that refuses a block has stopped working: nothing more goes out, and the
      // person hears why (the session takes the effect out as after a crash).
      char how[96];
      std::snprintf(how, sizeof how, "it refused to process (%s)", ResultText(r));
      ProcessRefused(how);
      return false;
    }
  }
  for (size_t o = 0; o < std::min(OutputPinCount(), numOutputs); ++o) {
    const AudioBusBuffers& bus = FOutputs.Bus(o);
    const int32_t n = std::min<int32_t>(bus.numChannels, FAudioBuffer->Channels());
    size_t bad = 0;
    for (int32_t c = 0; c < n; ++c) {
      const auto ch = static_cast<unsigned>(c);
      if (FProcesAsReal) {
        bad += plugin_io::WriteChannel(*FAudioBuffer, ch, bus.channelBuffers64[c]);
      } else {
        bad += plugin_io::WriteChannel(*FAudioBuffer, ch, bus.channelBuffers32[c]);
      }
    }
    if (TTwin* t = FTwin.get(); o == 0 && t && t->stage.Processing() && FProcessAudio) {
      const AudioBusBuffers& twinOut = t->outputs.Bus(0);
      if (FProcesAsReal) {
        bad += plugin_io::WriteChannel(*FAudioBuffer, 1, twinOut.channelBuffers64[0]);
      } else {
        bad += plugin_io::WriteChannel(*FAudioBuffer, 1, twinOut.channelBuffers32[0]);
      }
    }
    if (o == 0) NoteBlock(FAudioBuffer->Frames(), bad);
    if (o == 0) FAB.Mix(*FAudioBuffer, FAudioBuffer->Frames());
    SendOutput(o, FAudioBuffer);
  }
  return false;
}

// The component's state, read from the start; null when it has none to tell (an empty
// stream is never handed to a plug-in to read).
TComPtr<IBStream> TALVST3Host::ComponentState(IComponent* comp) {
  auto* memory = new TMemoryBStream;
  auto state = TComPtr<IBStream>::Adopt(memory);
  if (PlugCall([&] { return comp->getState(memory); }) != kResultOk || memory->Size() == 0) return {};
  memory->seek(0, kIBSeekSet, nullptr);
  return state;
}

void TALVST3Host::PumpUi() {
  QX_UI_THREAD();
  DeliverFault();
  if (IEditController* ctrl = FEditController.get()) {
    FOutputTransfer.Pop_ui([ctrl](ParamID id, ParamValue value) {
      PlugCall([&] { return ctrl->setParamNormalized(id, value); });
    });
  }
  if (FRestartFlags.load() != 0) HandleRestart();
}

bool TALVST3Host::RequestRestart(int32_t flags) {
  constexpr int32_t kHandled = kReloadComponent | kIoChanged | kParamValuesChanged |
                               kLatencyChanged | kParamTitlesChanged | kIoTitlesChanged;
  // Answered at once and done on the UI thread: while processing runs the pump picks the
  // request up (the call may come from the audio thread, where nothing may be posted);
  // otherwise it is posted. Requests this host has nothing to do for are accepted as done.
  if ((flags & kHandled) != 0 && FRestartFlags.fetch_or(flags & kHandled) == 0 &&
      !FUiPump.Running()) {
    MainThreadExecute(this, true, [this] { HandleRestart(); });
  }
  return true;
}

void TALVST3Host::HandleRestart() {
  QX_UI_THREAD();
  const int32_t flags = FRestartFlags.exchange(0);
  if (!FOpened || flags == 0) return;
  IComponent* comp = FProcessorComp.get();
  IEditController* ctrl = FEditController.get();
  if ((flags & kReloadComponent) && comp && ctrl) {
    // The component's state, told to the controller again.
    if (auto state = ComponentState(comp)) {
      PlugCall([&] { return ctrl->setComponentState(state.get()); });
    }
    SyncTwinState();
  }
  if (flags & (kLatencyChanged | kIoChanged)) {
    if (IAudioProcessor* proc = FAudioProcessor.get()) {
      FLatencySamples = PlugCall([&] { return proc->getLatencySamples(); }, 0u);
    }
    // Buses and latency are fixed at setup: a running stream sets the plug-in up again.
    if (FStreaming && FProcessing) {
      StopProcessing();
      StartProcessing();
    }
  }
  // Values are read from the controller whenever asked; the list itself is read again.
  if (flags & (kParamValuesChanged | kParamTitlesChanged | kReloadComponent)) {
    FParameters->RefreshParams();
  }
  if (flags & (kIoChanged | kIoTitlesChanged)) PopulatePinNames();
  if (OnRestarted) OnRestarted(this, flags);
}

void TALVST3Host::PrepareTwin(const ProcessSetup& setup) {
  ReleaseTwin();
  auto t = std::make_unique<TTwin>();
  void* obj = nullptr;
  const Uid cid = FProcessor->ID();
  IPluginFactory* f = FPluginFactory.get();
  if (!f || PlugCall([&] { return f->createInstance(cid.data(), IComponent::iid.data(), &obj); }) != kResultOk ||
      !obj) {
    return;  // the right channel stays dry, as with a plug-in that cannot be doubled
  }
  t->comp = TComPtr<IComponent>::Adopt(static_cast<IComponent*>(obj));
  FTwin = std::move(t);  // from here ReleaseTwin undoes whatever step was reached
  TTwin& w = *FTwin;
  IComponent* comp = w.comp.get();
  FUnknown* context = FHostApplication.get();
  if (PlugCall([&] { return comp->initialize(context); }) != kResultOk) return ReleaseTwin();
  w.initialized = true;
  tresult r = kNoInterface;
  w.proc = w.comp.Query<IAudioProcessor>(&r);
  if (!w.proc) return ReleaseTwin();
  SyncTwinState();
  if (SetUpProcessor(comp, w.proc.get(), w.stage, setup, w.channels, r) || w.channels[0].empty() ||
      w.channels[1].empty() || w.channels[0][0] != 1 || w.channels[1][0] != 1) {
    return ReleaseTwin();
  }
  const auto block = static_cast<uint32_t>(setup.maxSamplesPerBlock);
  w.inputs.Build(w.channels[0], block, 1);
  w.outputs.Build(w.channels[1], block);
}

void TALVST3Host::StartTwinProcessing() {
  if (!FTwin || !FTwin->stage.Active()) return;
  TTwin& w = *FTwin;
  w.data = FProcessData;
  SetAudio(w.data, FProcesAsReal, static_cast<uint32_t>(FProcessData.numSamples), w.inputs, w.outputs);
  w.data.outputParameterChanges = w.outChanges.get();
  w.stage.SetProcessing(w.proc.get(), true);
}

void TALVST3Host::ReleaseTwin() {
  if (!FTwin) return;
  TTwin& w = *FTwin;
  if (w.stage.Processing()) w.stage.SetProcessing(w.proc.get(), false);
  if (w.stage.Active()) w.stage.SetActive(w.comp.get(), false);
  if (w.initialized) PlugCall([&] { return w.comp->terminate(); });
  w.proc.reset();
  w.comp.reset();
  FTwin.reset();
}

void TALVST3Host::SyncTwinState() {
  if (!FTwin || !FTwin->comp || !FProcessorComp) return;
  IComponent* twin = FTwin->comp.get();
  if (auto state = ComponentState(FProcessorComp.get())) {
    PlugCall([&] { return twin->setState(state.get()); });
  }
}

void TALVST3Host::UpdateProcessContext() {
  QX_AUDIO_THREAD();
  ProcessContext& c = FProcessContext;
  c.state = ProcessContext::kSystemTimeValid | ProcessContext::kContTimeValid |
            ProcessContext::kProjectTimeMusicValid | ProcessContext::kBarPositionValid |
            ProcessContext::kTempoValid | ProcessContext::kTimeSigValid |
            (FTransport.Playing() ? ProcessContext::kPlaying : 0u);
  c.sampleRate = FTransport.SampleRate();
  c.projectTimeSamples = c.continousTimeSamples = FTransport.Samples();
  c.systemTime = TPluginTransport::SystemNanoseconds();
  c.projectTimeMusic = FTransport.QuarterNotes();
  c.barPositionMusic = FTransport.BarStart();
  c.tempo = FTransport.Tempo();
  c.timeSigNumerator = TPluginTransport::kBeatsPerBar;
  c.timeSigDenominator = 4;
}

void TALVST3Host::StopProcessing() {
  TSLWriteSection out(FOutputLock);
  if (IAudioProcessor* proc = FAudioProcessor.get(); proc && FProcessing) {
    try {
      if (FStage.Processing()) Check(FStage.SetProcessing(proc, false), "Can't stop processing.");
    } catch (...) {
    }
  }
  FProcessing = false;
  FTransport.Stop();
  // The plug-in (and a mono effect's second instance) stays set up for the next stream.
  if (TTwin* t = FTwin.get(); t && t->stage.Processing()) t->stage.SetProcessing(t->proc.get(), false);
  ReleaseProcessBuffers();
  // The last reports and requests of the stream still reach the UI thread.
  FUiPump.Stop();
  MainThreadExecute(this, true, [this] { PumpUi(); });
}

void TALVST3Host::IntStop() {
  QX_AUDIO_THREAD();
  StopProcessing();
  FStreaming = false;
  // The stream always ends downstream, whatever the plug-in answered.
  TALVSTBasicHost::IntStop();
}

void TALVST3Host::FlushParameterChanges() {
  QX_UI_THREAD();
  TSLWriteSection out(FOutputLock);
  IAudioProcessor* proc = FAudioProcessor.get();
  if (FProcessing || !proc || FParameterTransfer.Empty()) return;
  if (!FPrepared.valid && !PrepareProcessing(FSampleRate.load(), BufferSize(), 2)) return;
  // A short block of silence through every instance, with the same changes: a mono effect's
  // second instance hears them as the first does. What comes out is thrown away.
  constexpr uint32_t kFrames = 32;
  FInputParamChg->Clear_audio();
  FParameterTransfer.Pop_audio(*FInputParamChg.get());
  const auto flush = [&](IAudioProcessor* processor, TVST3Stage& stage, const std::vector<int32_t> (&channels)[2],
                         TParameterChanges* outChanges) {
    TVST3BusBuffers inputs, outputs;
    inputs.Build(channels[0], kFrames, 0);
    outputs.Build(channels[1], kFrames);
    ProcessData data{};
    SetAudio(data, FProcesAsReal, kFrames, inputs, outputs);
    data.inputParameterChanges = FInputParamChg.get();
    data.outputParameterChanges = outChanges;
    data.inputEvents = FInputEvents.get();
    // Some processors answer "not implemented" to setProcessing and process all the same.
    stage.SetProcessing(processor, true);
    PlugCall([&] { return processor->process(data); });
    if (stage.Processing()) stage.SetProcessing(processor, false);
    outChanges->Clear_audio();
  };
  flush(proc, FStage, FBusChannels, FOutputParamChg.get());
  if (TTwin* t = FTwin.get(); t && t->stage.Active()) flush(t->proc.get(), t->stage, t->channels, t->outChanges.get());
  FInputParamChg->Clear_audio();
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
    if (!cls->Vendor().empty()) f.vendor = cls->Vendor();
    for (const auto& sub : cls->SubCategories()) f.category += (f.category.empty() ? "" : "|") + sub;
    if (f.category.empty()) f.category = cls->Category();
  }
  auto mainChannels = [](TALVST3Buses& buses) {
    return buses.Count() > 0 ? static_cast<uint32_t>(std::max(0, buses.Items(0).ChannelCount())) : 0u;
  };
  f.inputs = mainChannels(Inputs());
  f.outputs = mainChannels(Outputs());
  f.instrument = f.category.find("Instrument") != std::string::npos;
  return f;
}

bool TALVST3Host::LoadPresetFile(const std::string& path, std::string& error) {
  if (LowerExtension(path) != ".vstpreset") {
    error = "a VST 3 effect takes a .vstpreset file, not " + path;
    return false;
  }
  if (error = CheckSettingsFile(path); !error.empty()) return false;
  error = CollectErrors([&] {
    // Changes still waiting are older than the preset: they go first, not after it.
    FlushParameterChanges();
    Processor().LoadPreset(path);
  });
  return error.empty();
}

}  // namespace qx

namespace qx {

std::vector<TALVSTBasicHost::TParameterInfo> TALVST3Host::ListParameters() {
  QX_UI_THREAD();
  std::vector<TParameterInfo> list;
  for (size_t i = 0; Opened() && i < Parameters().Count(); ++i) {
    TALVST3Parameter& p = Parameters().Items(i);
    list.push_back({p.Title(), p.Value().AsString() + (p.Units().empty() ? "" : " " + p.Units()), p.Value().Normalized()});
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
    error = "the plug-in does not read \"" + text + "\" as a value of \"" + p.Title() + "\" (it is \"" +
            p.Value().AsString() + "\" now); give a text like that or a number from 0 to 1";
    return false;
  }
  return true;
}

}  // namespace qx

namespace qx {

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
