#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "ClapInterface.h"
#include "INativeWindows.h"
#include "TALVSTBasicHost.h"
#include "TPluginTransport.h"
#include "TSLByteRing.h"
#include "X11Editors.h"

namespace qx {

class TALCLAPHost;
struct TCLAPInstance;
struct TCLAPModule;

// The plug-in's own editor (the gui extension): embedded in a window of ours (X11, through the
// installed INativeWindowFactory; in the effect process: inside the program's window), else a
// floating window of the plug-in's own. Its requests (resize, show, hide, closed) may come from
// any thread and are served on the UI thread.
class TALCLAPEditor : public IEffectEditor {
 public:
  explicit TALCLAPEditor(TALCLAPHost* host) : FHost(host) {}
  ~TALCLAPEditor() override;
  bool Available() override;
  bool Visible() const override { return FCreated; }
  bool Show() override;
  void Hide() override;
  INativeWindow* Window() const override { return FWindow.get(); }
  // [ui-thread] The plug-in's requests.
  void RequestResize(uint32_t width, uint32_t height);
  void Closed(bool destroyed);
  // [ui-thread] The host closes: the editor goes first.
  void Release() { Close(false); }

 private:
  void Close(bool fromCloseEvent);
  TALCLAPHost* FHost;
  bool FCreated = false, FFloating = false;
  std::unique_ptr<INativeWindow> FWindow;
  std::unique_ptr<TEditorKeyboardFocus> FKeyboard;
};

// Hosts one CLAP effect: the plug-in named by its identifier in a .clap file (or the file's
// first effect), its audio ports (a stereo configuration chosen where it offers several; a mono
// effect runs twice on a stereo stream), parameters, latency, state (kept in a .clapstate file
// of ours), its editor, and the host extensions real plug-ins ask for (thread-check, log,
// params, state, latency, tail, audio-ports, gui, timer-support, posix-fd-support).
//
// Life cycle, as the interface rules it: init, then activate on the UI thread (Prepare, or at
// Open for a default stream), start_processing, process and stop_processing on the stream's
// thread, deactivate and destroy on the UI thread; never a step twice. A stream the plug-in was
// not activated for passes unprocessed until the UI thread has activated it for that stream.
// Parameter changes reach a processing plug-in as events at the next block's start, one that
// is not processing through params.flush.
class TALCLAPHost : public TALVSTBasicHost {
 public:
  static constexpr uint32_t kDefaultBlock = 2048;
  static constexpr uint32_t kMaxEvents = 1024;  // a block's input events; more wait a block

  explicit TALCLAPHost(std::string name = "CLAPHost");
  ~TALCLAPHost() override;

  std::string FileName() const override { return GetProperty(FFileName); }
  void SetFileName(const std::string& path) override;
  std::vector<TPluginChoice> PluginsInFile() override;
  bool Open() override;
  void Close() override;
  bool Opened() const override { return FOpened.load(); }
  std::string EffectName() override { return FName; }
  bool MonoEffect() const override { return FMainIn == 1 && FMainOut == 1; }
  IEffectEditor& Editor() override { return FEditor; }
  TEffectFacts Facts() override;
  bool LoadPresetFile(const std::string& path, std::string& error) override;
  bool SavePresetFile(const std::string& path, std::string& error) override;
  void Prepare(const TALWaveFormatExtensible& format) override;
  int SetUpOnStreamThread() override { return FSetUpOnStreamThread.load(); }
  std::vector<TParameterInfo> ListParameters() override;
  TPrograms Programs() override { return {}; }
  bool SelectProgram(int index, std::string& error) override;
  void SetRealTime(bool realTime) override;

  // [ui-thread] The frames given to the plug-in at a time (before Open).
  void SetBlockSize(uint32_t frames) { FOutputBufferSize = frames ? frames : kDefaultBlock; }
  // The open plug-in's identifier.
  const std::string& ClapId() const { return FClapId; }
  // [any-thread] The latency the plug-in reported at its last activation (frames).
  uint32_t LatencySamples() const override { return FLatency.load(); }
  int64_t TailSamples() const override { return FTail.load(); }
  bool RightChannelInstance() const { return FTwin != nullptr; }
  // The plug-in's settings: the bytes its state extension gave (kPlugin), or, for a plug-in
  // that keeps no state of its own, its parameters' values (kValues: records of u32 id and
  // f64 plain value, little-endian).
  struct TState {
    enum : uint32_t { kPlugin = 1, kValues = 2 };
    uint32_t kind = kPlugin;
    std::vector<uint8_t> bytes;
  };
  // As a .clapstate file holds them, and read back from one: a header ("QXCLAPST", u32 kind,
  // u32 id length, the id, u64 state length, little-endian) and the state's bytes.
  static std::string EncodeStateFile(const std::string& id, const TState& state);
  static bool DecodeStateFile(const std::string& bytes, std::string& id, TState& state, std::string& error);

 protected:
  bool SetParameterAt(size_t index, double normalized, const std::string& text, std::string& error) override;
  bool NamesValue(size_t index, const std::string& text) override;
  void StreamStarted() override;
  // The plug-in's text for `value` of parameter `index`, and a text read as such a value.
  std::string ValueText(size_t index, double value);
  bool ReadValue(size_t index, const std::string& text, double& value);
  bool CalculateSendOutput() override;
  void IntStop() override;
  void FileNameChanged() override { Close(); }
  void DoEnabledChange() override {}

 private:
  friend struct TCLAPInstance;
  friend class TALCLAPEditor;
  struct TParam {
    clap::Id id = 0;
    uint32_t flags = 0;
    void* cookie = nullptr;
    std::string name;
    double min = 0, max = 1, def = 0;
  };
  // [ui-thread] A new instance, initialised, its ports configured; nullptr with LoadFailed's reason.
  std::unique_ptr<TCLAPInstance> MakeInstance(bool twin);
  // [ui-thread, under the output lock] The instances for `rate` and `channels`, activated.
  bool SetUp(double rate, unsigned channels);
  void ReleaseInstances();
  bool ReadParams();
  void RefreshValues();
  bool SaveState(TState& state);
  bool LoadState(const TState& state, std::string& error);
  bool LoadPluginState(TCLAPInstance& in, const std::vector<uint8_t>& bytes, std::string& error);
  // [ui-thread] A value for the plug-in (FValues at once; the plug-in at the next block or flush).
  bool QueueChange(size_t index, double value);
  // [ui-thread] Parameter changes made while nothing processes go to the plug-in by flush.
  void FlushWhileIdle();
  // [audio-thread] The changes queued since the last block, as this block's input events.
  void TakeChanges();
  // [any-thread] What the plug-in said of a parameter in its output events.
  void PluginChangedValue(clap::Id id, double value);
  void RunInstance(TCLAPInstance& in, unsigned channel, uint32_t frames, bool twin);
  // [ui-thread] The plug-in asked for it: deactivate and activate again once no stream runs.
  void RestartWhenIdle();
  void OnMainThreadWanted(TCLAPInstance* in);

  std::string FFileName, FClapId, FName, FVendor, FCategory;
  std::shared_ptr<TCLAPModule> FModule;
  const clap::PluginDescriptor* FDescriptor = nullptr;
  std::atomic<bool> FOpened{false};
  uint32_t FMainIn = 0, FMainOut = 0;  // channels of the main ports
  std::vector<TParam> FParams;
  std::unordered_map<clap::Id, size_t> FParamIndex;
  std::unique_ptr<std::atomic<double>[]> FValues;
  std::unique_ptr<TCLAPInstance> FMain, FTwin;
  double FRate = 0;
  unsigned FChannels = 0;
  bool FPreparedOnUi = false;
  std::atomic<bool> FRestartWanted{false};
  std::atomic<int> FSetUpOnStreamThread{0};
  std::atomic<bool> FSetUpPosted{false};
  std::atomic<uint32_t> FLatency{0};
  std::atomic<int64_t> FTail{kNoTail};  // read at activation with the latency
  TALCLAPEditor FEditor{this};
  // Parameter changes of the UI thread for the plug-in.
  struct TChange {
    uint32_t index;
    double value;
  };
  TSLByteRing FChanges{1 << 18};
  // Changes queued (UI thread) and heard by the plug-in in a block or a flush: a state saved
  // while a stream runs waits for the plug-in to have heard what was set before it.
  uint64_t FQueued = 0;
  std::atomic<uint64_t> FDelivered{0};
  // [audio-thread] This block's input events (or a flush's), as the plug-in reads them, and
  // where what it gives out goes (the twin's is dropped: the main instance speaks for both).
  std::vector<clap::EventParamValue> FEvents;
  static uint32_t EventCount(const clap::InputEvents* list);
  static const clap::EventHeader* EventAt(const clap::InputEvents* list, uint32_t index);
  static bool EventOut(const clap::OutputEvents* list, const clap::EventHeader* event);
  const clap::InputEvents FInEvents{this, &EventCount, &EventAt};
  const clap::OutputEvents FOutEvents{this, &EventOut};
  const clap::OutputEvents FDropEvents{nullptr, [](const clap::OutputEvents*, const clap::EventHeader*) { return true; }};
  TALAudioBufferRef FAudioBuffer;
  TPluginTransport FTransport;
  int64_t FSteadyTime = 0;
};

}  // namespace qx
