#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TALAudioDevices.h"
#include "TALEffectProxy.h"
#include "TMultimediaTimer.h"
#include "TPluginFormats.h"
#include "TQxEngine.h"
#include "TQxSettings.h"

namespace qx {

// Thrown to abandon the current action: the front end catches it at the top of every event
// handler, so the whole chain of steps that led there ends (the callers do not continue).
struct TQxAbandon {};

// What the session needs from its front end (the window, the command line or a test). All
// calls come on the UI thread.
class IQxSessionView {
 public:
  virtual ~IQxSessionView() = default;
  // A message for the person; it may show a modal box and return when it is closed.
  virtual void Message(const std::string& text) = 0;
  // The OK/Cancel question of the program's message dialog: true for OK.
  virtual bool AskOK(const std::string& text) = 0;
  // The session's state changed: draw it.
  virtual void Changed() = 0;
  virtual void SetBusyCursor(bool busy) = 0;
  // Runs `step` on the UI thread about `ms` milliseconds from now (a one-shot timer).
  virtual void Defer(int ms, std::function<void()> step) = 0;
  // Ends the process at once (a running recording has been completed first). A test may
  // record the call instead; the chain that called it is abandoned either way.
  virtual void EndProcess() = 0;
  // The window is maximised (stored in the settings file).
  virtual bool Maximized() const { return false; }
  // Where the window is ("x,y,width,height", kept in the preferences); empty: nothing to keep.
  virtual std::string Placement() const { return {}; }
  // Waits up to `wait` for the UI thread's events and runs them: a job of the session (a
  // render, a recording) runs the front end's loop this way while it lasts.
  virtual void RunEvents(std::chrono::milliseconds wait);
  // An effect without an editor of its own was opened: its parameters are its view.
  virtual void ShowEffectView() {}
};

// The program's state over one engine: the transport, the recording and the effect slots as
// explicit states, the follow-ups that a Stop carries out (open the waiting file, reload the
// effect, apply new properties, finish the shutdown), the audio file and the settings. The
// desktop window is a view of it: its handlers call the actions here and draw the state
// when told; it keeps no state of its own.
//
// Every action runs on the UI thread. Where the program lets components settle it pauses
// the UI thread (handling no events), or waits for a component's completion where the
// component offers one.
class TQxSession {
 public:
  static constexpr int kSlots = 30;
  static constexpr const char* kBusyMessage = "Quillmox is busy, please try again later.";
  static constexpr const char* kNoRecordDeviceProp =
      "Audio record device could not be found. Please close Quillmox, then open the sound "
      "settings of your desktop and set some record device to enabled.";
  static constexpr const char* kNoRecordDeviceRec =
      "Audio record device could not be found. Please close the program, then open the "
      "sound settings of your desktop and set some record device to enabled.";
  static constexpr const char* kNoPlaybackDevice =
      "Audio playback device could not be found. Please open the sound settings of your "
      "desktop and set some playback device to enabled";
  static constexpr const char* kRecordIsPlayed =
      "Record file is opened in the audio player. Quillmox is unable to overwrite an opened "
      "file.";
  static constexpr const char* kRecordingInProgress = "Recording in progress";

  enum class TTransport { Stopped, Playing, Paused };
  enum class TRecording { Idle, Armed, Writing, Closing };
  enum class TEffect { None, Loaded };

  explicit TQxSession(IQxSessionView& view, bool renderMode = false);
  ~TQxSession();
  TQxSession(const TQxSession&) = delete;
  TQxSession& operator=(const TQxSession&) = delete;

  TQxEngine Engine;

  // ---- state ----
  TTransport Transport() const { return FTransport; }
  TRecording Recording() const { return FRecording; }
  TEffect Effect() const { return FEffect; }
  bool Playing() const { return FTransport == TTransport::Playing; }
  bool Paused() const { return FTransport == TTransport::Paused; }
  // A file player was started or resumed and has not stopped or paused.
  bool SourceRunning() const { return FSourceRunning; }
  bool Busy() const { return FBusy; }
  bool ClosingApp() const { return FClosingApp; }
  bool ApplyingProperties() const { return FPropStep > 0; }
  // The audio file: its path (empty: none), and whether it is an Ogg file.
  const std::string& AudioFile() const { return FAudioFile; }
  bool AudioLoaded() const;
  // The record file: empty unless the recording is armed or writing.
  const std::string& RecordFile() const { return FRecordFile; }
  std::string RecordExt() const { return Settings.RecordOgg ? ".ogg" : ".wav"; }
  // The save dialog's filter for the record format.
  std::string RecordFilter() const {
    return Settings.RecordOgg ? "OggVorbisFiles|*.ogg;" : "WaveFiles|*.wav;";
  }
  // The effect in use: "VST2_n name" / "VST3_n name", empty when none.
  const std::string& EffectLabel() const { return FEffectLabel; }
  // The loaded effect's own name and kind ("Compressor Stereo (VST 2)"); empty when none is.
  std::string EffectTitle() const;
  // The format of the effect loaded last (or being loaded); nullptr before the first.
  const TPluginFormat* EffectFormat() const { return FFormat; }
  // The loaded effect's plug-in (format, file, identifier); an empty path when none is.
  TPluginRef EffectRef() const { return {FFormat ? FFormat->name : "", CurrentEffect() ? FEffectPath : "", FEffectId}; }
  // The next in-process slot of a format (by its name: "VST 2").
  int NextSlot(const std::string& format) const;
  TALVSTBasicHost* CurrentEffect() const;
  // Fair A/B: the effect taken out of the sound with a short crossfade while it keeps
  // running, and its output matched to its input's loudness. Kept across reloads.
  void SetEffectBypassed(bool on);
  bool EffectBypassed() const { return FEffectBypassed; }
  void SetLoudnessMatch(bool on);
  bool LoudnessMatch() const { return FLoudnessMatch; }
  // Play position and length in the current player's units (Ogg: packets).
  int64_t Position() const { return FPosition; }
  int64_t Length() const { return FLength; }
  // The running time, "HH:MM:SS.t"; "00:00:00:0" after a reset.
  const std::string& TimeText() const { return FTimeText; }

  // ---- settings and devices ----
  TQxSettings Settings;
  std::vector<TALAudioDevice> PlayDevices, RecDevices;
  // A dialog of the main window is open (the start-up prompt waits for it).
  bool DialogOpen = false;
  // No valid settings file was found: the first-run prompt is due.
  bool FirstRunPrompt = false;
  // The missing-record-device warning of the properties dialog is still to be shown once.
  bool WarnRecordDevice = true;
  // Reads the settings file and applies it; false when there was no valid file (the
  // first-run prompt is due).
  bool LoadSettings();
  bool SaveSettings();
  // Fills the device lists from the sound server and selects the first of each.
  void ListDevices();
  // Lists the devices again; a list that changed is replaced, its first device selected and
  // applied. True when a list changed.
  bool RefreshDevices();
  // The sound server's name and version; empty without one.
  std::string ServerInfo() const;
  void ApplyPlayDevice();
  void ApplyRecDevice();
  void ApplySampleRate();
  void ApplyBits();
  void ApplyBuffer();
  void SetPlayVolume(int slider);
  void SetRecVolume(int slider);
  // Chooses the record format; refused with a message while a record file is chosen.
  bool SelectRecordFormat(bool wave);
  // New audio properties from the properties dialog (OK with something changed).
  void NewProperties(const TQxSettings& chosen);
  void SetBusy(bool busy);

  // ---- transport ----
  void Play();
  void Pause();
  void Stop();
  // The position slider was moved to `want`; `seek` when the person may seek (Ctrl held).
  // Returns the position the slider should show.
  int64_t PositionMoved(int64_t want, bool seek);

  // ---- audio file ----
  enum class TOpenCheck { Ok, Missing, BadFormat };
  static TOpenCheck CheckAudioFile(const std::string& path);
  // Opens `path` (checked): stops the transport first; the file waits until then.
  void OpenAudio(const std::string& path);
  void CloseAudio();

  // ---- recording ----
  // The checks before choosing a record file: false (with the message shown) when the
  // choice cannot be made now.
  bool CanChooseRecordFile();
  // Drops a chosen file or ends the recording (the file is completed).
  void CloseRec();
  // A record file was chosen: `file` gets the record extension when it has none. Records at
  // once when playing; otherwise with the next Play. Abandons when `file` is the played file.
  void ArmRecording(const std::string& file);
  // Empty when a record file can be written at `path` (a missing folder or permission is
  // found before anything is captured); else the system's reason. A file made only for the
  // check goes again; an existing one is left as it is.
  static std::string CheckRecordFile(const std::string& path);
  // How much audio the file at `path` holds, read back as a player would ("12.3 s"); empty when
  // it holds none that can be read.
  static std::string SavedLength(const std::string& path);
  // What the last recording lost, for the person; empty when nothing was lost.
  std::string LostAudioText() const;
  // Gives up choosing a record file.
  [[noreturn]] void GiveUpRecord();

  // ---- effects ----
  // Effects run in a process of their own (a crash or hang costs the effect, not the
  // program), or in this process, in the 30 + 30 slots. Applies from the next load.
  bool EffectsInOwnProcess = true;
  // How long an effect in its own process may take to load before its process is ended (a
  // plug-in that builds large tables as it is made may take many seconds).
  std::chrono::milliseconds LoadTimeout{TALEffectProxy::kLoadDeadline};
  // Chooses the hosting for the next load and keeps it in the preferences file (read with
  // the settings by LoadSettings).
  void SetEffectsInOwnProcess(bool own);
  // Keeps an audio file that opened, or an effect that loaded (as TPluginRef::Text), first in
  // the preferences' recent lists (the window offers them again).
  void RememberRecent(bool effect, const std::string& path);
  // The effect process ended while the effect was in use (crashed, hung): how many times,
  // and the last message about it.
  int EffectFaults() const { return FEffectFaults; }
  const std::string& LastEffectFault() const { return FLastEffectFault; }
  // Loads the plug-in at `path` (stopping the transport first when it runs); `id` picks one of
  // the plug-ins the file holds (TALVSTBasicHost::SetPluginId; empty: the first effect). An
  // installed LV2 plug-in may be named by its URI instead of a path.
  void OpenEffect(const std::string& path, const std::string& id = "");
  void CloseEffect();
  // Shows the loaded effect's own editor again after the person closed it (an effect without
  // one: the view of its parameters). The editor stays closed across the reload of a Stop
  // once the person closed it, and opens with the effect again after this.
  void ShowEditor();
  // The loaded effect has an editor of its own.
  bool EffectHasEditor() const;
  // Without a window: loads the plug-in into the next slot of its kind and puts it in the
  // graph, editor or not; `id` picks one of the plug-ins the file holds (TALVSTBasicHost::
  // SetPluginId). False with `reason` when it cannot be used.
  bool LoadEffect(const std::string& path, std::string& reason, const std::string& id = "");

  // ---- jobs: a file rendered or played to a device, a recording of a set length ----
  // Each runs the UI thread's events (IQxSessionView::RunEvents) until it ends, through the
  // session's own handlers: failures reach the person by the session's messages.
  struct TJobHooks {
    std::function<bool()> stopAsked;  // polled while the job runs: true ends it (a signal)
    std::function<void(double fraction, const std::string& detail)> progress;
    // The output's temporary name while it is written, "" once it is in place or gone.
    std::function<void(const std::string& partial)> partialOutput;
  };
  struct TJobOutcome {
    enum class TEnd { Done, Failed, EffectFault, Stopped } end = TEnd::Done;
    // Failed: why (empty when the person was told already); EffectFault and Stopped: what became
    // of the output.
    std::string text;
    double loudnessIn = 0, truePeakIn = 0, loudnessOut = 0, truePeakOut = 0;  // Render with loudness
    uint64_t nonFinite = 0;  // samples of the effect that were not numbers, the first at ...
    double firstNonFiniteAt = 0;  // ... seconds
    double recorded = 0;     // Record: seconds
    bool audioLost = false;  // Record: LostAudioText says how much
    // Render into a file: how its samples were stored (a layout of SampleCodec.h), the
    // samples that went over full scale where integer PCM was stored, and the stream's peak
    // (full scale 1.0) where it was converted to be stored.
    unsigned storedLayout = 0;
    uint64_t clipped = 0;
    double peak = 0;
    // Render into a file through an effect: its latency dropped from the start (frames), and
    // the frames written past the input's length (its tail).
    int64_t latencyCompensated = 0;
    int64_t tailFrames = 0;
  };
  struct TRenderOptions {
    // A layout of SampleCodec.h the output file stores (2, 3, 4 bytes of integer PCM,
    // sample::kFloat32); 0 follows the input: its integer width (16 at least), float for float.
    unsigned storedLayout = 0;
    // Rendered into a file, the effect's latency is dropped from the start unless
    // `keepLatency`, and its tail goes on after the input for at most `tailSeconds` (0: the
    // output has the input's length exactly).
    bool keepLatency = false;
    double tailSeconds = 30;
  };
  // Opens `input` for Render. Rendered into a file, the stream keeps the input's rate (or takes
  // `rate`, resampled as one stream) and its sample width; played to the device, the device's.
  // False with `why`. `sourceChannels`: the input's own channels (more than two are mixed down).
  bool OpenForRender(const std::string& input, uint32_t rate, bool toDevice, std::string& why,
                     uint16_t& sourceChannels);
  // The opened input through the effect into `output` (.wav or .ogg, written beside its name and
  // put in place whole), or to the playback device `device` when `output` is empty, to its end.
  TJobOutcome Render(const std::string& output, const std::string& device, bool loudness, const TJobHooks& hooks,
                     const TRenderOptions& options);
  TJobOutcome Render(const std::string& output, const std::string& device, bool loudness, const TJobHooks& hooks);
  // `frames` frames from the capture device `device` (empty: the server's default) into `output`
  // (.wav or .ogg), by the same path as a recording in the window.
  TJobOutcome Record(uint64_t frames, const std::string& output, const std::string& device, const TJobHooks& hooks);

  // ---- shutdown ----
  void BeforeClose();
  // A window close request: ends at once at the chain's last step, else BeforeClose.
  void CloseRequested();
  // Ends the process; a running recording is completed first.
  [[noreturn]] void KillTask();
  // Escape, SIGTERM, SIGHUP: what the person chose (settings, devices, the window's place) is
  // written first, once the settings were read at start-up (before, it would write defaults
  // over them); then KillTask.
  [[noreturn]] void EndAtOnce();

  // Event hooks for the view (UI thread).
  std::function<void()> OnRecordingClosed;  // flash the progress bar
  std::function<void(int channel, double value, double max)> OnPlayMeter, OnRecMeter;

 private:
  void WireEngine();
  void Tick();  // the clock's thread
  void ResetTime();
  void Pause(int ms);
  void StopPlayers();
  void DisablePlayers();
  void ReloadEffectIfDue();
  void StartWriters();
  void ClearRecordChoice();
  void KeepOrClearRecordChoice();
  void ConvertToOpen();
  void CloseAudioFile();
  void PropertyStep();
  void WriteSettings();
  void PropertiesOK();
  void AfterEffectClose();
  void VstShow();
  void VstClose();
  void VstDestroy();
  void EffectFault(TALVSTBasicHost* host, const std::string& how);
  void TellNonFinite();
  void PlayerStopped(TSLComponent* sender, std::chrono::steady_clock::time_point limit);
  // A recording that cannot go on is completed, and the person told where it stopped and what
  // the file holds.
  void EndRecording(const std::string& why);
  // Runs the UI thread's events until `done` or `limit` passes; whether `done` became true.
  bool RunEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
  enum class TJob { None, Render, Record };
  std::atomic<TJob> FJob{TJob::None};  // read by the components' error handlers on their threads
  std::string FJobError;    // the first failure of a component while a job runs
  bool FJobEnded = false;   // the rendered file's player reached its end
  bool FJobOgg = false;     // the render's input plays through the Ogg player
  int64_t FJobTotal = 0;    // the render's length in its player's units
  TALWaveFormatExtensible FJobSource;  // the render's input as it is decoded
  std::string FJobInput;
  // How long the end of a file may take to be played out before the transport stops anyway.
  static constexpr auto kEndPlayLimit = std::chrono::seconds(3);
  TALEffectProxy& FreshProxy();
  // The effect's settings across the reload after a Stop: kept in a preset file of its kind
  // before it closes, given to the fresh instance once it is loaded.
  void KeepEffectSettings(TALVSTBasicHost& host);
  void RestoreEffectSettings(TALVSTBasicHost& host, const std::string& path);
  void DropKeptSettings();
  int DefaultDevice(bool playback) const;
  int ChooseDevice(bool playback, const std::string& name);
  std::string ChosenDeviceName(bool playback) const;
  void FadeOutEffect();
  double FKeptMatchDb = 0;  // the loudness match of the effect kept for its reload
  bool LoadSlot(int n, const std::string& path, bool withEditor, std::string& reason);
  bool LoadInto(TALVSTBasicHost& host, const std::string& path, bool withEditor, std::string& reason);
  void ReleaseSlot(TALVSTBasicHost& host);
  // The in-process slot `number` of the current effect's format (made when first used).
  TALVSTBasicHost* Slot(int number);
  bool IsPlayedFile(const std::string& path) const;
  bool WriterHoldsFile() const;
  void SetTransport(TTransport t);

  IQxSessionView& FView;
  TMultimediaTimer FClock;
  TTransport FTransport = TTransport::Stopped;
  TRecording FRecording = TRecording::Idle;
  TEffect FEffect = TEffect::None;
  bool FSourceRunning = false;
  bool FBusy = false;
  // Follow-ups of a Stop.
  std::string FWaitingFile;        // a file waits to be opened
  bool FFreshEffect = false;       // the reload is a new Open: nothing of the old one is kept
  bool FEditorWanted = true;       // false once the person closed the editor, until Show
  std::string FKeptSettings;       // a preset file with the settings for the reload ...
  std::string FKeptSettingsFor;    // ... of this effect
  std::string FSettingsFolder;     // private folder of those files, made when first needed
  // What a Stop still has to do once the transport (or the effect) has stopped, as named steps
  // in the order they run; each is done once and then taken off.
  enum class TFollowUp : uint8_t {
    StopAgain,        // an effect was closed as part of a Stop: Stop again after it went
    PropsAfterClose,  // ... or apply the new properties then
    ApplyProps,       // the transport is being stopped to apply new properties
    ResumePlay,       // ... and Play is pressed again afterwards
    ReloadEffect,     // load FEffectPath again once stopped
  };
  class TFollowUps {
   public:
    void Add(TFollowUp step) { FSteps |= Bit(step); }
    bool Due(TFollowUp step) const { return (FSteps & Bit(step)) != 0; }
    // Takes `step` off; whether it was due.
    bool Take(TFollowUp step) {
      const bool due = Due(step);
      FSteps &= ~Bit(step);
      return due;
    }

   private:
    static uint32_t Bit(TFollowUp step) { return 1u << static_cast<unsigned>(step); }
    uint32_t FSteps = 0;
  } FFollowUps;
  bool FClosingApp = false;
  bool FSettingsRead = false;  // LoadSettings ran: what SaveSettings writes is the person's
  bool FReadyClose = false;
  bool FClosingEffect = false;  // VstClose re-entry guard
  int FPropStep = 0;
  TQxSettings FChosen;  // the properties waiting to be applied
  std::string FAudioFile, FRecordFile, FEffectPath, FEffectLabel;
  std::string FEffectName;  // what the loaded plug-in calls itself
  std::string FEffectId;    // which of the plug-ins in FEffectPath (empty: the first)
  bool FEffectMono = false;  // a mono effect, doubled for the right channel
  const TPluginFormat* FFormat = nullptr;
  bool FOwnProcess = true;  // how the loaded effect is hosted
  int64_t FPosition = 0, FLength = 0;
  int64_t FOggPosition = 0;       // the Ogg player's last reported position
  int FTenths = 0, FSeconds = 0;  // owned by the clock's thread while it runs
  std::string FTimeText = "00:00:00:0";
  bool FEffectBypassed = false, FLoudnessMatch = false;
  void ApplyAB();
  // Per format (by its kind): the in-process hosts, each used for one effect for good (a
  // plug-in's module may never be unloaded safely); the next free one; and the effects loaded
  // in their own process, which count on for the label.
  struct TSlots {
    std::array<std::unique_ptr<TALVSTBasicHost>, kSlots> hosts;
    int next = 1;
    int ownLoads = 0;
  };
  std::map<uint32_t, TSlots> FSlots;
  TSlots& Slots() { return FSlots[FFormat->kind]; }
  std::vector<std::unique_ptr<TALVSTBasicHost>> FRetired;
  static constexpr std::chrono::milliseconds kStuckLimit{2000};
  bool GiveUpStuckEffect();
  // The effect in its own process; a fresh one for every load. One that ended by a fault
  // is kept until the next load (its fault is being reported from inside it).
  std::unique_ptr<TALEffectProxy> FProxy, FEndedProxy;
  int FEffectFaults = 0;
  // Non-finite samples: the effect's count when it was loaded, and whether the person was told.
  uint64_t FNonFiniteBaseline = 0;
  bool FNonFiniteTold = false;
  std::string FLastEffectFault;
};

}  // namespace qx
