#pragma once

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "INativeWindows.h"
#include "TALVSTBasicHost.h"

namespace qx {

namespace effectproc {
struct TSharedAudio;
class TWriter;
}  // namespace effectproc

class TALEffectProxy;

// The editor of an effect in its own process: an empty native window of ours, which the
// effect process fills with the plug-in's editor. Keys, wheel and activation go over; the
// plug-in's size requests come back.
class TALEffectProxyEditor : public IEffectEditor {
 public:
  explicit TALEffectProxyEditor(TALEffectProxy* proxy) : FProxy(proxy) {}
  ~TALEffectProxyEditor() override;
  // [ui-thread]
  bool Available() override;
  bool Visible() const override { return FWindow != nullptr || FOwnWindow; }
  bool Show() override;
  void Hide() override;
  INativeWindow* Window() const override { return FWindow.get(); }

 private:
  friend class TALEffectProxy;
  void Release(bool fromCloseEvent);
  TALEffectProxy* FProxy;
  void HideInEffect();  // the plug-in's editor lets go of our window
  std::unique_ptr<INativeWindow> FWindow;
  bool FOwnWindow = false;  // shown by the effect process in a window of its own
  // The effect process said the editor closed itself.
  void ClosedInEffect();
};

// Hosts a VST 2 or VST 3 effect in an effect process of its own (quillmox-effect beside the
// program): in the graph it has the pins of the in-process hosts and passes every block
// through the effect process, so the plug-in's crash or hang costs only the effect.
//
// Audio: one shared-memory region; the processing thread writes a block, wakes the effect
// process and waits with a deadline (in real time: the block's length, after which the block
// plays dry and counts as late; rendering: the hang limit). It allocates nothing and never
// touches the socket. Control: requests over the socket from the UI thread, each with a
// deadline. A watcher thread reads the socket and sees the process end; an effect process
// that crashes, sends a malformed message or answers nothing for the hang limit is ended and
// reported once through OnFault on the UI thread. Until it is taken out of the graph the proxy
// passes the audio dry.
class TALEffectProxy : public TALVSTBasicHost {
 public:
  static constexpr std::chrono::milliseconds kHangLimit{2000};
  // Opening an editor builds a whole user interface (some toolkits parse their layout and load
  // fonts and images first): on a busy machine that takes seconds, which is no hang.
  static constexpr std::chrono::milliseconds kEditorOpenLimit{10000};
  // A request whose process waited for a processor the whole time is ended at this many
  // times its deadline all the same.
  static constexpr int kStarvedCeiling = 15;
  // Generous: some plug-ins build large tables or scan their data as they are made.
  static constexpr std::chrono::milliseconds kLoadDeadline{60000};
  static constexpr const char* kProgramName = "quillmox-effect";
  static constexpr uint32_t kRenderFrames = 32768;

  explicit TALEffectProxy(std::string name = "EffectProxy");
  ~TALEffectProxy() override;

  // ---- properties [ui-thread] ----
  std::string FileName() const override { return GetProperty(FFileName); }
  void SetFileName(const std::string& path) override;
  // Frames per block given to the plug-in; 0 leaves the host's own (VST 2: 1024).
  void SetBufferSize(uint32_t frames) { FRequestedBlock = frames; }
  // Real time (playback to a device): a block late by its own length plays dry. Otherwise
  // (rendering to a file) every block waits for the effect, up to the hang limit.
  // Also told to the effect process (its plug-in renders as fast as it goes, or not).
  void SetRealTime(bool realTime) override;
  // The effect process's own output (a plug-in's chatter) is dropped instead of reaching ours.
  void SetQuiet(bool quiet) { FQuiet = quiet; }
  // How long the effect process may take to load the plug-in before it is ended as hung.
  void SetLoadDeadline(std::chrono::milliseconds deadline) { FLoadDeadline = deadline; }
  // The effect process's program; by default quillmox-effect beside the running program.
  static void SetProgramPath(const std::string& path);

  // ---- life cycle [ui-thread] ----
  // Starts the effect process and loads the plug-in in it (or finishes a load StartOpen
  // began); false with LoadError().
  bool Open() override;
  // Open in two halves, so that several effect processes can load at once (the plug-in
  // scan): StartOpen starts the process and asks for the load; FinishOpen waits for it,
  // within the load deadline counted from the request. Each false with LoadError().
  bool StartOpen();
  bool FinishOpen();
  bool Opened() const override { return FLoaded; }
  // StartOpen asked for the load and nothing has waited for it yet.
  bool Opening() const { return FOpening; }
  // Ends the effect process (its editor closed first); nothing is reported.
  void Close() override;
  // What the plug-in calls itself (or its file's name).
  std::string EffectName() override { return FEffectName; }
  // A mono effect, doubled in its process for the right channel of a stereo stream.
  bool MonoEffect() const override { return FMonoEffect; }
  pid_t ProcessId() const { return FPid; }
  // The process has ended (crashed, hung and ended, or closed).
  bool Ended() const { return FEnded.load(); }
  // Blocks that played dry because the effect answered late.
  uint64_t LateBlocks() const { return FLate.load(); }
  // As the plug-in in the effect process said them after the last block it processed.
  uint32_t LatencySamples() const override { return FLatency.load(std::memory_order_relaxed); }
  int64_t TailSamples() const override { return FTail.load(std::memory_order_relaxed); }

  // [ui-thread] A .fxp preset, an .fxb bank or a .vstpreset; false with the reason.
  bool LoadPresetFile(const std::string& path, std::string& error) override;
  bool SavePresetFile(const std::string& path, std::string& error) override;
  void Prepare(const TALWaveFormatExtensible& format) override;
  int SetUpOnStreamThread() override;
  bool SetBypass(bool on);
  // [ui-thread] What a plug-in list shows of the loaded effect; false when the effect
  // process did not answer.
  struct TFacts : TEffectFacts {
    bool editor = false;
  };
  bool Describe(TFacts& facts);
  std::vector<TPluginChoice> PluginsInFile() override;
  // The same, empty when the effect process did not answer.
  TEffectFacts Facts() override;
  std::vector<TParameterInfo> ListParameters() override;
  TPrograms Programs() override;
  bool SelectProgram(int index, std::string& error) override;

  TALEffectProxyEditor& Editor() override { return FEditor; }


 protected:
  bool SetParameterAt(size_t index, double normalized, const std::string& text, std::string& error) override;
  // A word may name one of the parameter's values: the host in the effect process, which knows
  // the values' names, decides (and refuses it with the reason when it names none).
  bool NamesValue(size_t, const std::string&) override { return true; }
  // In real time one block of the plug-in's size per round trip; rendering, several at once
  // (the plug-in still gets its own block size), so the round trips cost less per second.
  uint32_t GetOutputBufferSize() const override {
    const uint32_t host = FBlockFrames;
    return FRealTime ? host : std::max(1u, kRenderFrames / host) * host;
  }
  void StreamStarted() override;
  bool CalculateSendOutput() override;
  void IntStop() override;
  void FileNameChanged() override {}
  void DoEnabledChange() override {}

 private:
  friend class TALEffectProxyEditor;

  bool Spawn(std::string& error);
  // [ui-thread] Sends a request and waits for its reply up to `deadline`; the reply's
  // payload after its ok/error fields, or nothing with `error` set. A request that is not
  // answered in time ends the process (it hangs).
  bool Request(effectproc::TWriter& message, std::chrono::milliseconds deadline,
               std::vector<uint8_t>& reply, std::string& error);
  // Request's halves: the message sent (its id the one awaited), and its reply waited for
  // (`told`: the whole deadline, as a message about a hang names it; 0: `deadline` itself).
  bool Send(effectproc::TWriter& message, std::string& error);
  bool AwaitReply(std::chrono::milliseconds deadline, std::vector<uint8_t>& reply, std::string& error,
                  std::chrono::milliseconds told = std::chrono::milliseconds(0));
  void Post(effectproc::TWriter& message);
  void Watch();
  void HandlePacket(const std::vector<uint8_t>& packet);
  // [any-thread] Ends the process for `why` (kept as the reported reason if it is the first).
  void Kill(const std::string& why);
  // [ui-thread] A request of the loaded effect, answered in `reply`; false with why (also when
  // no effect is open). AskOrReport tells the failure through OnError instead.
  bool Ask(effectproc::TWriter& message, std::vector<uint8_t>& reply, std::string& error);
  bool AskOrReport(effectproc::TWriter& message, std::vector<uint8_t>& reply);
  // [audio-thread] The same without a lock or an allocation: the reason waits in a buffer of
  // its own until the watcher reaps the process.
  void KillFromStream(const char* why);
  void Ended(int status);
  // [ui-thread] A failure for OnError, raised nowhere when no handler takes it.
  void Report(const std::string& text);
  void Shutdown();

  // [audio-thread]
  bool AudioIdle() const;
  void AudioIssue(uint32_t command);
  bool AudioWait(int64_t timeoutNs);

  std::string FFileName;
  uint32_t FRequestedBlock = 0;
  std::atomic<uint32_t> FBlockFrames{1024};
  std::atomic<uint32_t> FLatency{0};
  std::atomic<int64_t> FTail{kNoTail};
  uint32_t FLatencyFrom = 0, FLatencyBefore = 0;  // [audio-thread] of the last block processed
  std::atomic<bool> FRealTime{false};
  bool FLoaded = false;
  std::optional<bool> FHasEditor;  // asked once the editor is wanted
  std::chrono::milliseconds FLoadDeadline = kLoadDeadline;
  bool FQuiet = false;
  std::string FEffectName;
  bool FMonoEffect = false;

  pid_t FPid = -1;
  int FSocket = -1;
  int FPidFd = -1;
  int FWakeFd = -1;  // eventfd: stops the watcher
  effectproc::TSharedAudio* FShared = nullptr;
  std::thread FWatcher;
  std::atomic<bool> FEnded{false};
  std::atomic<bool> FClosing{false};
  std::mutex FKillMutex;
  std::string FKillReason;
  std::atomic<bool> FStreamKillClaimed{false}, FStreamKillReady{false};
  char FStreamKillReason[256] = {};

  // The one outstanding request of the UI thread and its reply.
  std::mutex FReplyMutex;
  std::condition_variable FReplyReady;
  uint32_t FNextId = 1;
  uint32_t FAwaited = 0;
  bool FOpening = false;  // StartOpen asked for the load; FinishOpen is to wait for it
  std::chrono::steady_clock::time_point FOpenSent;
  std::vector<uint8_t> FReply;
  bool FHaveReply = false;

  // Audio state.
  std::atomic<uint32_t> FSeq{0};
  std::atomic<int64_t> FPendingSince{0};  // steady-clock ns of the outstanding request, 0: none
  std::atomic<uint64_t> FLate{0};
  TALAudioBufferRef FBlock;
  bool FStreamOk = false;

  TALEffectProxyEditor FEditor{this};
};

}  // namespace qx
