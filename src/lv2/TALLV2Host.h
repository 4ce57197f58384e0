#pragma once

#include <lilv/lilv.h>
#include <lv2/log/log.h>
#include <lv2/options/options.h>
#include <lv2/state/state.h>
#include <lv2/worker/worker.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "INativeWindows.h"
#include "TALVSTBasicHost.h"
#include "TPluginTransport.h"
#include "TSLByteRing.h"
#include "TSLClockGenerator.h"
#include "X11Editors.h"

namespace qx {

namespace lv2 {
class TLV2World;
}
struct TLV2BlockUrids;

class TALLV2Host;

// The plug-in's own UI, in the process of the plug-in (instance-access and data-access are
// given): an X11 UI (ui:X11UI) inside a window of ours made through the installed
// INativeWindowFactory (in the effect process: inside the program's window); else an external
// UI (kx Widget) or a GTK 2 UI (GTK loaded only when one is shown), each in a top-level window
// of its own, whose close is noticed. Control values go both ways as floats: what the UI
// writes reaches the next block; what changed (inputs and the plug-in's outputs) goes to the UI
// about every 30 ms on the UI thread, with its idle call.
class TALLV2Editor : public IEffectEditor {
 public:
  static constexpr int kIdleIntervalMs = 30;
  explicit TALLV2Editor(TALLV2Host* host);
  ~TALLV2Editor() override;
  bool Available() override;
  bool Visible() const override { return FUi != nullptr; }
  bool Show() override;
  void Hide() override;
  INativeWindow* Window() const override { return FWindow.get(); }
  // [ui-thread] The host closes: the UI goes first, and its library with the plug-in's.
  void Release();

 private:
  struct TUi;
  void Idle();
  void Close(bool fromCloseEvent);
  // Whether UI `uri` asks not to be resized by the person (ui:noUserResize or ui:fixedSize).
  bool UiSaysFixedSize(const std::string& uri) const;
  TALLV2Host* FHost;
  std::unique_ptr<TUi> FUi;
  std::unique_ptr<INativeWindow> FWindow;
  std::unique_ptr<TEditorKeyboardFocus> FKeyboard;
  TSLClockGenerator FIdleClock;
  std::atomic<bool> FIdlePending{false};
  bool FSized = false;        // the UI asked for its size (ui:resize)
  uintptr_t FUiWidget = 0;    // an X11 UI's own window, inside ours
  bool FCloseWanted = false;  // the UI's own window was closed, or the UI asked to close
  std::vector<void*> FLibraries;  // UI libraries loaded, kept until the plug-in closes
};

// A plug-in's worker (worker:schedule): work the plug-in asks for while it runs is done on a
// thread of ours, and the answers are handed back at the start of its next run; asked for
// outside a run (while its state is restored) or while rendering, the work is done at once.
class TLV2Worker {
 public:
  static constexpr size_t kRingBytes = 1 << 16;
  TLV2Worker(const LV2_Worker_Interface* iface, LV2_Handle handle);
  ~TLV2Worker();
  TLV2Worker(const TLV2Worker&) = delete;
  TLV2Worker& operator=(const TLV2Worker&) = delete;
  // [audio-thread, or any thread while the instance does not run] `deferred`: on our thread;
  // else at once, here.
  LV2_Worker_Status Schedule(uint32_t size, const void* data, bool deferred);
  // [audio-thread] Before run: the answers so far; after run: the end of the run.
  void DeliverResponses();
  void EndRun();

 private:
  static LV2_Worker_Status Respond(LV2_Worker_Respond_Handle h, uint32_t size, const void* data);
  void Serve();
  const LV2_Worker_Interface* iface_;
  LV2_Handle handle_;
  TSLByteRing requests_{kRingBytes}, responses_{kRingBytes};
  std::mutex answering_;  // the answers come from our thread, or from work done at once
  std::counting_semaphore<> pending_{0};
  std::atomic<bool> stop_{false};
  std::vector<uint8_t> work_, answer_;
  std::thread thread_;
};

// Hosts one LV2 effect through lilv: the plug-in named by its URI in a bundle folder (or the
// bundle's first), the host features real plug-ins require (URID map, options, block-length
// bounds, worker, log, state paths), control ports as parameters (output ports as read-only
// values), the latency port, presets and state, a second instance for the right channel of a
// mono effect, and processing in fixed blocks.
//
// Threads: properties, Open/Close, parameters, presets and state on the UI thread; processing
// on the thread that delivers the input. Control values go between them through atomics; a
// change of the instance (a preset, the state, a new rate) is made under the output lock, so
// it never meets a run.
class TALLV2Host : public TALVSTBasicHost {
 public:
  static constexpr uint32_t kBlockSize = 1024;
  static constexpr uint32_t kAtomCapacity = 8192;

  explicit TALLV2Host(std::string name = "LV2Host");
  ~TALLV2Host() override;

  std::string FileName() const override { return GetProperty(FFileName); }
  void SetFileName(const std::string& path) override;
  std::vector<TPluginChoice> PluginsInFile() override;
  bool Open() override;
  void Close() override;
  bool Opened() const override { return FOpened.load(); }
  std::string EffectName() override { return FName; }
  bool MonoEffect() const override { return FMainIns.size() == 1 && FMainOuts.size() == 1; }
  IEffectEditor& Editor() override { return FEditor; }
  TEffectFacts Facts() override;
  bool LoadPresetFile(const std::string& path, std::string& error) override;
  bool SavePresetFile(const std::string& path, std::string& error) override;
  void Prepare(const TALWaveFormatExtensible& format) override;
  int SetUpOnStreamThread() override { return FSetUpOnStreamThread.load(); }
  std::vector<TParameterInfo> ListParameters() override;
  TPrograms Programs() override;
  bool SelectProgram(int index, std::string& error) override;

  // The open plug-in's URI.
  const std::string& PluginUri() const { return FUri; }
  // [any-thread] The latency the plug-in reports on its latency port (frames), 0 without one.
  uint32_t LatencySamples() const override;
  bool RightChannelInstance() const { return FTwin != nullptr; }
  // The plug-in's UI that the editor shows (X11 first, then external, then GTK 2): its URI,
  // bundle, library and kind; an empty URI when it has none we can show.
  // In the order they are preferred; Shown: a UI of another toolkit that shows and hides its own
  // window through ui:showInterface.
  enum class TUiKind : uint8_t { None, X11, External, Gtk2, Shown };
  struct TUiChoice {
    std::string uri, bundle, library;
    TUiKind kind = TUiKind::None;
  };
  TUiChoice ChosenUi() const;
  // The folder of the files the plug-in makes (state:makePath) while it is open.
  const std::string& ScratchFolder() const { return FScratch; }

 protected:
  bool SetParameterAt(size_t index, double normalized, const std::string& text, std::string& error) override;
  bool NamesValue(size_t index, const std::string& text) override;
  void StreamStarted() override;
  bool CalculateSendOutput() override;
  bool TakesShortBlocks() const override { return !FWholeBlocks; }
  void IntStop() override;
  void FileNameChanged() override;
  void DoEnabledChange() override;

 private:
  enum class TPortKind : uint8_t { AudioIn, AudioOut, SideChainIn, ControlIn, ControlOut, AtomIn, AtomOut, Unused };
  struct TPort {
    uint32_t index = 0;
    TPortKind kind = TPortKind::Unused;
    std::string symbol, name, unit;
    float min = 0, max = 1, def = 0;
    bool toggled = false, integer = false, enumeration = false, logarithmic = false, sampleRate = false;
    bool timePosition = false;  // an atom input that takes the transport
    // A CV port: a control of the plug-in's (listed, set, kept in state) whose buffer is a
    // block long. An input holds the value throughout the block; an output shows its last.
    bool cv = false;
    uint32_t capacity = 0;      // of an atom port's buffer, bytes
    std::vector<std::pair<float, std::string>> points;  // scale points, by value
  };
  struct TInstance;
  friend struct TInstance;
  friend class TALLV2Editor;
  // [ui-thread] Reads the plug-in's ports; false with the reason when one cannot be served.
  bool ReadPorts();
  // Makes an instance at `rate`; nullptr with LoadFailed's reason.
  std::unique_ptr<TInstance> Instantiate(double rate);
  // [ui-thread, or the stream's thread under the output lock] The instances for `rate` (the
  // twin for a mono effect on `channels` >= 2), activated; the state goes over to new ones.
  bool SetUp(double rate, unsigned channels);
  void ReleaseInstances();
  // The parameter's value in the port's own units from a normalised one, and back.
  float FromNormalized(const TPort& p, double normalized) const;
  double ToNormalized(const TPort& p, float value) const;
  std::string ValueText(const TPort& p, float value) const;
  bool ParseValue(const TPort& p, const std::string& text, float& value) const;
  // The instance's state (every control input, and what the plug-in saves itself) and its
  // restoring into both instances. `saveDir`: where files of the state go.
  LilvState* CaptureState(const std::string& saveDir);
  bool RestoreState(const LilvState* state, std::string& error);
  // [audio-thread] One instance through one block.
  void RunInstance(TInstance& in, unsigned channel, size_t frames, bool twin);
  void WriteTransport(TInstance& in, std::vector<uint64_t>& atoms);

  std::string FFileName, FUri, FName, FMaker, FCategory;
  lv2::TLV2World* FWorld = nullptr;
  const LilvPlugin* FPlugin = nullptr;
  std::atomic<bool> FOpened{false};
  std::vector<TPort> FPorts;
  std::vector<size_t> FMainIns, FMainOuts;  // port positions of the main audio ports, in order
  std::vector<size_t> FParams;              // control inputs, then control outputs
  int32_t FLatencyPort = -1;
  bool FWorkerWanted = false, FDefaultState = false;
  std::atomic<bool> FWholeBlocks{false};  // it requires fixed (power-of-two) blocks: the last one is padded
  // The value of each control port (by position): set on the UI thread, taken by each run;
  // outputs written by each run.
  std::unique_ptr<std::atomic<float>[]> FValues;
  std::unique_ptr<TInstance> FMain, FTwin;
  double FRate = 0;        // of the instances
  unsigned FChannels = 0;  // of the stream they are set up for
  bool FPreparedOnUi = false;
  std::atomic<int> FSetUpOnStreamThread{0};
  int FProgram = -1;
  std::vector<std::pair<std::string, std::string>> FPresets;  // (label, URI), by label
  std::string FScratch;
  TALLV2Editor FEditor{this};
  // Processing state, made at the stream's start.
  TALAudioBufferRef FAudioBuffer;
  TPluginTransport FTransport;
  bool FTransportSent = false;
  std::atomic<bool> FActive{false};
  std::unique_ptr<const TLV2BlockUrids> FUrids;
  // Atom messages between the plug-in's UI and the plug-in (atom:eventTransfer), each record
  // [u32 port][u32 bytes][the atom]: the UI's go into the atom inputs at the next block's start
  // (to both instances); what the plug-in gives out on its atom outputs goes to the UI while one
  // is shown. Full rings drop messages, never wait.
  static constexpr size_t kAtomRingBytes = 1 << 18;
  TSLByteRing FToPlugin{kAtomRingBytes}, FToUi{kAtomRingBytes};
  std::vector<uint8_t> FBlockMessages;  // [audio-thread] this block's, taken from FToPlugin
  size_t FBlockMessageBytes = 0;
  std::atomic<bool> FUiListening{false};
  // [ui-thread] A message of the UI for atom input `port`; false when it cannot be taken.
  bool SendToPlugin(uint32_t port, const void* atom, uint32_t size);
  void AppendMessages(std::vector<uint64_t>& sequence, uint32_t port, uint32_t capacity);
  void PassOutputsToUi(TInstance& in);
};

}  // namespace qx
