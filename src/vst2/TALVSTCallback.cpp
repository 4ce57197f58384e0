// The VST 2 host's side of the plug-in's calls: the callback every plug-in gets (also from
// inside its entry point), the time info, file selectors, and the requests that must be done on
// the UI thread whichever thread the plug-in calls from.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

#include "CopyText.h"
#include "MainThreadExecute.h"
#include "TALVSTHost.h"
#include "TFloatGuard.h"

namespace qx {

using namespace vst2;

namespace {

// Plug-in creation is serialised across the process: a plug-in that calls back from inside
// its entry point (before AEffect.user is set) reaches the host being created through this.
std::recursive_mutex GCurrentInitHostSection;
TALVSTHost* GCurrentInitHost = nullptr;

const char* const kHostCanDo[18] = {
    "sendVstEvents", "sendVstMidiEvent", "sendVstTimeInfo", "receiveVstEvents",
    "receiveVstMidiEvent", "receiveVstTimeInfo", "reportConnectionChanges", "acceptIOChanges",
    "sizeWindow", "asyncProcessing", "offline", "supplyIdle", "supportShell", "openFileSelector",
    "closeFileSelector", "editFile", "shellCategory", "startStopProcess"};
// What this host really does of the above: it answers time queries, resizes editor windows,
// supplies idle, runs file selectors and rebuilds its views on I/O changes.
constexpr uint32_t kReallyProvided = (1u << vsthsSendVstTimeInfo) | (1u << vsthsAcceptIOChanges) |
                                     (1u << vsthsSizeWindow) | (1u << vsthsSupplyIdle) |
                                     (1u << vsthsOpenFileSelector) |
                                     (1u << vsthsCloseFileSelector);

}  // namespace

void TALVSTHost::RunUiRequests() {
  QX_UI_THREAD();
  DeliverFault();
  const uint64_t flags = FUiRequests.exchange(0);
  if (flags == 0 || !FVstEffect.load()) return;
  // Each as the plug-in would have had it on this thread.
  if (flags & (1ull << audioMasterIdle)) Callback(audioMasterIdle, 0, 0, nullptr, 0);
  if (flags & (1ull << audioMasterIOChanged)) Callback(audioMasterIOChanged, 0, 0, nullptr, 0);
  if (flags & (1ull << audioMasterNeedIdle)) Callback(audioMasterNeedIdle, 0, 0, nullptr, 0);
  if (flags & (1ull << audioMasterUpdateDisplay)) Callback(audioMasterUpdateDisplay, 0, 0, nullptr, 0);
  if (flags & (1ull << audioMasterSizeWindow)) {
    const uint64_t size = FPendingEditorSize.load();
    FEditor->DoSizeWindow(static_cast<int>(size >> 32), static_cast<int>(size & 0xFFFFFFFFu));
  }
}

// The module's entry point makes an effect; its callbacks during that call reach this host.
AEffect* TALVSTHost::CallEntry(EntryProc entry, bool& threw) {
  std::lock_guard section(GCurrentInitHostSection);
  GCurrentInitHost = this;
  AEffect* effect = nullptr;
  try {
    TFloatGuard fp;
    effect = entry(&TALVSTHost::AudioMasterCallback);
  } catch (...) {
    threw = true;
  }
  GCurrentInitHost = nullptr;
  return effect;
}

intptr_t TALVSTHost::AudioMasterCallback(AEffect* effect, int32_t opcode, int32_t index,
                                         intptr_t value, void* ptr, float opt) {
  try {
    TFloatGuard fp;
    TALVSTHost* host = effect ? static_cast<TALVSTHost*>(effect->user) : nullptr;
    if (host && opcode == audioMasterAutomate) {
      // A knob turned in the editor: the right channel's instance follows; its own reports
      // (from being told the same) go nowhere.
      if (AEffect* twin = host->FTwin.load(); twin && effect != twin) host->FollowParameter(index, opt);
      return 0;
    }
    if (!host) {
      std::lock_guard section(GCurrentInitHostSection);
      host = GCurrentInitHost;
      // Asked outside any host's time (a plug-in's static start-up, say), the version is
      // still the host's: a plug-in told "no host" here may refuse to load.
      if (!host) return opcode == audioMasterVersion ? 2400 : 0;
      return host->Callback(opcode, index, value, ptr, opt);
    }
    return host->Callback(opcode, index, value, ptr, opt);
  } catch (...) {
    // Nothing may unwind through the plug-in.
    return 0;
  }
}

void TALVSTHost::SetTimeInfo(VstTimeInfo* t, intptr_t filter) {
  const VstTimeInfo& s = FVstTimeInfo;
  t->samplePos = s.samplePos;
  t->sampleRate = s.sampleRate;
  const auto f = static_cast<int32_t>(filter);
  if (f & kVstNanosValid) t->nanoSeconds = s.nanoSeconds;
  if (f & kVstPpqPosValid) t->ppqPos = s.ppqPos;
  if (f & kVstTempoValid) t->tempo = s.tempo;
  if (f & kVstBarsValid) t->barStartPos = s.barStartPos;
  if (f & kVstCyclePosValid) {
    t->cycleStartPos = s.cycleStartPos;
    t->cycleEndPos = s.cycleEndPos;
  }
  if (f & kVstTimeSigValid) {
    t->timeSigNumerator = s.timeSigNumerator;
    t->timeSigDenominator = s.timeSigDenominator;
  }
  if (f & kVstSmpteValid) {
    t->smpteOffset = s.smpteOffset;
    t->smpteFrameRate = s.smpteFrameRate;
  }
  if (f & kVstClockValid) t->samplesToNextClock = s.samplesToNextClock;
}

void TALVSTHost::UpdateTimeInfo() {
  QX_AUDIO_THREAD();
  VstTimeInfo& t = FVstTimeInfo;
  const bool wasPlaying = (t.flags & kVstTransportPlaying) != 0;
  t.samplePos = double(FTransport.Samples());
  t.sampleRate = FTransport.SampleRate();
  t.nanoSeconds = double(TPluginTransport::SystemNanoseconds());
  t.ppqPos = FTransport.QuarterNotes();
  t.tempo = FTransport.Tempo();
  t.barStartPos = FTransport.BarStart();
  t.timeSigNumerator = TPluginTransport::kBeatsPerBar;
  t.timeSigDenominator = 4;
  t.flags = kVstNanosValid | kVstPpqPosValid | kVstTempoValid | kVstBarsValid | kVstTimeSigValid |
            (FTransport.Playing() ? kVstTransportPlaying : 0) |
            (wasPlaying != FTransport.Playing() ? kVstTransportChanged : 0);
}

intptr_t TALVSTHost::Callback(int32_t opcode, int32_t index, intptr_t value, void* ptr,
                              float opt) {
  // Requests that do UI work (the editor's idle, reading parameters and pins again, display
  // updates) are noted when they come from another thread and done on the UI thread: from the
  // audio thread the pump that runs while processing takes them (nothing is posted there),
  // from a plug-in's own thread they are posted.
  if ((opcode == audioMasterIdle || opcode == audioMasterIOChanged || opcode == audioMasterNeedIdle ||
       opcode == audioMasterUpdateDisplay) &&
      !IsMainThread()) {
    const bool first = FUiRequests.fetch_or(1ull << opcode) == 0;
    if (first && std::this_thread::get_id() != FAudioThread.load()) {
      MainThreadExecute(this, true, [this] { RunUiRequests(); });
    }
    return opcode == audioMasterUpdateDisplay ? 1 : 0;
  }
  // The editor's size asked from another thread is applied on the UI thread (the last size
  // asked wins); windows and file selectors, which answer with what they made, are made only
  // when asked on the UI thread.
  if (!IsMainThread()) {
    switch (opcode) {
      case audioMasterSizeWindow: {
        FPendingEditorSize = (uint64_t(uint32_t(index)) << 32) | uint32_t(value);
        const bool first = FUiRequests.fetch_or(1ull << opcode) == 0;
        if (first && std::this_thread::get_id() != FAudioThread.load()) {
          MainThreadExecute(this, true, [this] { RunUiRequests(); });
        }
        return 1;
      }
      case audioMasterOpenWindow:
      case audioMasterCloseWindow:
      case audioMasterOpenFileSelector:
      case audioMasterCloseFileSelector:
        return 0;
      default:
        break;
    }
  }
  switch (opcode) {
    case audioMasterVersion:
      return HostVstVersion();
    case audioMasterCurrentId: {
      // The old handshake first (plug-ins today ignore it), then the answer the interface
      // expects: the unique ID of the plug-in being made (shell plug-ins ask for it).
      VstDispatch(effIdentify);
      AEffect* e = FVstEffect.load();
      return e ? e->uniqueID : 0;
    }
    case audioMasterIdle:
      if (FEditor->Visible() && AutoIdle()) EditIdle();
      return 0;
    case audioMasterPinConnected: {
      // The VST 2 answer is 0 for a connected pin.
      const bool outputs = value != 0;
      if (index < 0) return 1;
      const auto i = static_cast<size_t>(index);
      const bool connected = outputs ? (i < OutputPinCount() && OutputPin(i).IsConnected())
                                     : (i < InputPinCount() && InputPin(i).IsConnected());
      return connected ? 0 : 1;
    }
    case audioMasterGetTime:
      return reinterpret_cast<intptr_t>(&FVstTimeInfo);
    case audioMasterSetTime:
      if (ptr) SetTimeInfo(static_cast<VstTimeInfo*>(ptr), value & 0xFF00);
      return 0;
    case audioMasterTempoAt:
      // The host's tempo when one is set, else the transport's own.
      return static_cast<intptr_t>(std::nearbyint(
                 HostTempo() > 0 ? HostTempo() : TPluginTransport::kDefaultTempo)) * 10000;
    case audioMasterGetNumAutomatableParameters:
      return NumberAutomatable();
    case audioMasterGetParameterQuantization:
      return ParameterQuantization();
    case audioMasterIOChanged:
      PopulateParams();
      PopulatePinNames();
      ReadLatencyAndTail();
      if (OnIONumberChanged) OnIONumberChanged(this);
      return 0;
    case audioMasterNeedIdle:
      if (AutoIdle()) Idle();
      if (OnNeedIdle) OnNeedIdle(this);
      return 0;
    case audioMasterSizeWindow:
      return FEditor->DoSizeWindow(index, static_cast<int>(value)) ? 1 : 0;
    case audioMasterGetSampleRate:
      return static_cast<intptr_t>(std::nearbyint(FSampleRate.load()));
    case audioMasterGetBlockSize:
      return kBlockSize;
    case audioMasterWillReplaceOrAccumulate:
      return 1;
    case audioMasterGetCurrentProcessLevel:
      // By the calling thread: the one processing is real time (2), the UI thread the user's
      // (1), any other the plug-in's own or unknown (0).
      if (std::this_thread::get_id() == FAudioThread.load()) return 2;
      return IsMainThread() ? 1 : 0;
    case audioMasterGetAutomationState:
      return 4;
    case audioMasterSetOutputSampleRate:
      FOutputSampleRate = opt;
      return 0;
    case audioMasterGetVendorString:
    case audioMasterGetProductString:
      // Nothing is configured: an empty, terminated text.
      if (ptr) *static_cast<char*>(ptr) = 0;
      return 0;
    case audioMasterCanDo: {
      if (!ptr) return 0;
      const std::string what = CopyText(static_cast<const char*>(ptr), 64);
      for (uint32_t i = 0; i < 18; ++i) {
        if (what == kHostCanDo[i]) {
          const uint32_t bit = 1u << i;
          return (HostSuports() & bit) && (kReallyProvided & bit) ? 1 : 0;
        }
      }
      return 0;
    }
    case audioMasterGetLanguage:
      return static_cast<intptr_t>(HostLanguage());
    case audioMasterOpenWindow: {
      auto* w = static_cast<VstWindow*>(ptr);
      INativeWindowFactory* factory = NativeWindowFactory();
      if (!w || !factory) return 0;
      TNativeWindowSpec request;
      request.caption = CopyText(w->title, sizeof w->title);
      request.x = w->xPos;
      request.y = w->yPos;
      request.width = w->width;
      request.height = w->height;
      request.border = w->style == 0   ? TNativeWindowSpec::Border::Tool
                    : w->style == 1 ? TNativeWindowSpec::Border::None
                                    : TNativeWindowSpec::Border::Default;
      request.parent = reinterpret_cast<uintptr_t>(w->parent);
      auto window = factory->CreateWindow(request);
      if (!window) return 0;
      w->winHandle = reinterpret_cast<void*>(window->Handle());
      window->Show();
      FHostWindows.emplace_back(w, std::move(window));
      return 0;
    }
    case audioMasterCloseWindow: {
      const auto it = std::find_if(FHostWindows.begin(), FHostWindows.end(),
                                   [ptr](const auto& w) { return w.first == ptr; });
      if (it != FHostWindows.end()) FHostWindows.erase(it);
      return 0;
    }
    case audioMasterGetDirectory:
      return reinterpret_cast<intptr_t>(FPlugInDirText.load(std::memory_order_acquire));
    case audioMasterUpdateDisplay:
      if (OnUpdateDisplay) OnUpdateDisplay(this);
      return 1;
    case audioMasterBeginEdit:
    case audioMasterEndEdit: {
      auto& handler = opcode == audioMasterBeginEdit ? OnBeginEdit : OnEndEdit;
      bool result = false;
      if (handler) handler(this, index, result);
      return result ? 1 : 0;
    }
    case audioMasterOpenFileSelector:
      return OpenFileSelector(static_cast<VstFileSelect*>(ptr));
    case audioMasterCloseFileSelector:
      return CloseFileSelector(static_cast<VstFileSelect*>(ptr));
    default:
      return 0;
  }
}

intptr_t TALVSTHost::OpenFileSelector(VstFileSelect* s) {
  if (!s) return 1;
  INativeWindowFactory* factory = NativeWindowFactory();
  TFileDialogSpec request;
  request.title = CopyText(s->title, sizeof s->title);
  switch (s->command) {
    case kVstFileLoad:
      request.kind = TFileDialogSpec::Kind::Open;
      break;
    case kVstMultipleFilesLoad:
      request.kind = TFileDialogSpec::Kind::OpenMany;
      break;
    case kVstFileSave:
      request.kind = TFileDialogSpec::Kind::Save;
      break;
    case kVstDirectorySelect:
      request.kind = TFileDialogSpec::Kind::Folder;
      break;
    default:
      return 1;
  }
  if (request.kind == TFileDialogSpec::Kind::Folder) {
    if (s->returnPath) request.initialPath = CopyText(s->returnPath, 4096);
  } else if (s->initialPath) {
    request.initialPath = CopyText(s->initialPath, 4096);
  }
  for (int32_t i = 0; s->fileTypes && i < s->nbFileTypes; ++i) {
    const VstFileType& t = s->fileTypes[i];
    const std::string ext = CopyText(t.dosType, sizeof t.dosType);
    request.filter += CopyText(t.name, sizeof t.name) + " (*." + ext + ")|*." + ext + "|";
  }
  const auto chosen = factory ? factory->RunFileDialog(request) : std::vector<std::string>{};
  if (chosen.empty()) return 1;
  auto block = [this](const std::string& path) {
    auto mem = std::make_unique<char[]>(path.size() + 1);
    std::memcpy(mem.get(), path.c_str(), path.size() + 1);
    char* raw = mem.get();
    FMemoryList.push_back(std::move(mem));
    return raw;
  };
  if (s->command == kVstMultipleFilesLoad) {
    auto array = std::make_unique<char[]>(sizeof(char*) * chosen.size());
    auto** paths = reinterpret_cast<char**>(array.get());
    for (size_t i = 0; i < chosen.size(); ++i) paths[i] = block(chosen[i]);
    s->returnMultiplePaths = paths;
    s->nbReturnPath = static_cast<int32_t>(chosen.size());
    FMemoryList.push_back(std::move(array));
  } else {
    s->returnPath = block(chosen[0]);
    s->sizeReturnPath = static_cast<int32_t>(chosen[0].size());
  }
  return 1;
}

intptr_t TALVSTHost::CloseFileSelector(VstFileSelect* s) {
  if (!s) return 1;
  auto release = [this](const void* p) {
    std::erase_if(FMemoryList, [p](const auto& m) { return m.get() == p; });
  };
  if (s->command == kVstMultipleFilesLoad && s->returnMultiplePaths) {
    for (int32_t i = 0; i < s->nbReturnPath; ++i) release(s->returnMultiplePaths[i]);
    release(s->returnMultiplePaths);
    s->returnMultiplePaths = nullptr;
  } else if (s->returnPath) {
    release(s->returnPath);
  }
  return 1;
}

}  // namespace qx
