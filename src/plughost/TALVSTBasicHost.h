#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "IEffectEditor.h"
#include "LowerCase.h"
#include "TALMultiInputComponent.h"
#include "TEffectAB.h"
#include "TOWPin.h"

namespace qx {


enum class TALVSTPrecision : uint8_t { vstp32, vstp64 };

// What every effect host offers (a plug-in format's own host, or the proxy of an effect in
// its own process), so that callers never ask which kind of effect they hold: the plug-in file
// and its life cycle, its name, its editor, presets, parameters, programs and A/B; the
// multi-input base with one input and one output pin by default, Enabled and Precision.
// Enabled is also read on the audio thread, so it is kept in an atomic beside the property.
class TALVSTBasicHost : public TALMultiInputComponent {
 public:
  explicit TALVSTBasicHost(std::string name);

  // [ui-thread] The plug-in file (a module, or a bundle holding one); setting another closes
  // the open plug-in.
  virtual std::string FileName() const = 0;
  virtual void SetFileName(const std::string& path) = 0;
  // [ui-thread] Which of the plug-ins in FileName() to load, for files that hold several (a
  // VST 3 module's classes): its identifier, or its name; empty: the first effect. Set before
  // the file name, or with the plug-in closed.
  const std::string& PluginId() const { return FPluginId; }
  void SetPluginId(const std::string& id) { FPluginId = id; }
  // [ui-thread] The rate the streams will run at, when it is known before Open (0: not known):
  // a format that makes its plug-in at a rate as it opens (LV2) makes it at this one, not once
  // at a guess and again when the stream starts.
  void SetStreamRate(uint32_t rate) { FStreamRate = rate; }
  uint32_t StreamRate() const { return FStreamRate; }
  // [ui-thread] The effects FileName() holds when it holds several (a VST 3 module's audio
  // effect classes), each with the identifier SetPluginId takes; empty for a file of one.
  struct TPluginChoice {
    std::string id, name;
  };
  virtual std::vector<TPluginChoice> PluginsInFile() { return {}; }
  // [ui-thread] Loads the plug-in of FileName(); false with LoadError(). Close lets it go.
  virtual bool Open() = 0;
  virtual void Close() = 0;
  virtual bool Opened() const = 0;
  // [ui-thread] What the open plug-in calls itself.
  virtual std::string EffectName() = 0;
  // A mono effect (one channel in and out): on a stereo stream a second instance of it
  // processes the right channel, so both channels are heard through the effect.
  virtual bool MonoEffect() const = 0;
  // [ui-thread] The plug-in's own editor.
  virtual IEffectEditor& Editor() = 0;
  // [ui-thread] What a plug-in list shows of the open effect: its maker, its category (as the
  // format names it), the channels of its main input and output, and whether it is an
  // instrument rather than an effect.
  struct TEffectFacts {
    std::string vendor, category;
    uint32_t inputs = 0, outputs = 0;
    bool instrument = false;
    // The delay the plug-in says its output has (frames); -1 when it says nothing.
    int64_t latency = -1;
    std::string version;  // as the plug-in gives it; empty when it gives none
  };
  virtual TEffectFacts Facts() = 0;

  bool Enabled() const { return FEnabledFlag.load(); }
  void SetEnabled(bool value);
  // [ui-thread] Whether the stream is played in real time (to a device) or rendered as fast as
  // it goes (to a file). Rendering, a plug-in's deferred work may be done at once in the block
  // that asks for it, so that a render comes out the same every time.
  virtual void SetRealTime(bool realTime) { FRealTimeFlag = realTime; }
  bool RealTime() const { return FRealTimeFlag.load(); }
  TALVSTPrecision Precision() const { return GetProperty(FPrecision); }
  void SetPrecision(TALVSTPrecision p) { SetProperty(FPrecision, p); }
  // [ui-thread] Why the last load or open failed: the step and what the system or the
  // plug-in answered. Failures that go to OnError are recorded here too; empty after success.
  const std::string& LoadError() const { return FLoadError; }
  // [ui-thread] Loads a preset or bank file of the plug-in's kind (VST 2: .fxp, .fxb; VST 3:
  // .vstpreset) into the open plug-in; false with the reason.
  virtual bool LoadPresetFile(const std::string& path, std::string& error) = 0;
  // The most a preset or state file (and an effect's own settings chunk) may hold.
  static constexpr size_t kMaxSettingsBytes = size_t{256} << 20;
  // Why `path` cannot be read as a settings file (missing, not a regular file such as a pipe
  // that would never end, larger than kMaxSettingsBytes); empty when it can.
  static std::string CheckSettingsFile(const std::string& path);
  // [ui-thread] Saves the open plug-in's settings as a file of its kind (the extension
  // chooses: .fxp the current program, .fxb every program and which is current,
  // .vstpreset the component's and the controller's state); false with the reason.
  virtual bool SavePresetFile(const std::string& path, std::string& error) = 0;
  // [ui-thread] Sets the open plug-in up (rate, block size, buses, activation) for a stream
  // of `format` before the host joins it, so that the stream's thread only starts and runs
  // processing. A stream of another format is set up on its own thread at its start.
  virtual void Prepare(const TALWaveFormatExtensible& format) = 0;
  // Streams that found the plug-in not prepared for them (set up on the stream's thread).
  virtual int SetUpOnStreamThread() = 0;
  // [ui-thread] The plug-in's parameters as a person reads them, and setting one by its index
  // or name (case-insensitive) to its own value as its text shows it ("-18 dB", "-18", a named
  // entry such as "Invert"), checked against its range, or to a normalised value marked "n"
  // ("0.25n"); false with the reason, the range and an example.
  struct TParameterInfo {
    std::string name, text;
    double normalized = 0;
    // 0: continuous; 1: on or off; n: n + 1 values k / n.
    uint32_t steps = 0;
    bool readOnly = false;  // a value the effect gives out (a meter, a reduction)
  };
  virtual std::vector<TParameterInfo> ListParameters() = 0;
  bool SetParameter(const std::string& which, const std::string& value, std::string& error);
  // [ui-thread] Parameter `index` of ListParameters() to the value `text` names, as the format
  // reads it (the effect process does this for the host that asked).
  // What no plug-in shows as a value (a word without a digit, such as "nan" or "banana") is
  // taken only when it names one of the parameter's values or is its text now.
  bool SetParameterText(size_t index, const std::string& text, std::string& error);
  // [ui-thread] Parameter `index` of ListParameters() to a normalised value (clamped to 0..1).
  bool SetParameterValue(size_t index, double normalized, std::string& error) {
    return SetParameterAt(index, normalized < 0 ? 0 : normalized > 1 ? 1 : normalized, {}, error);
  }
  // [ui-thread] The effect's own programs (VST 2: its programs; VST 3: the list behind its
  // program-change parameter) with the chosen one (-1: none), and the preset files made for it
  // in the standard folders (VST 3), with the folder a person's own presets of it belong in.
  struct TPrograms {
    std::vector<std::string> names;
    int current = -1;
    std::vector<std::string> presetFiles;
    std::string userPresetFolder;
  };
  virtual TPrograms Programs() = 0;
  // [ui-thread] Makes program `index` of Programs().names the current one; false with why.
  virtual bool SelectProgram(int index, std::string& error) = 0;
  // [ui-thread] The effect stopped working while in use (its process crashed or hung, or the
  // plug-in refused to process): how, for the person ("it refused to process (...)"). Said once.
  std::function<void(TALVSTBasicHost* sender, const std::string& how)> OnFault;
  // [any-thread] A fault was found: OnFault is on its way, and the host gives out nothing more.
  bool Faulting() const { return FFaulting.load(std::memory_order_acquire); }
  // [any-thread] How, once Faulting() (what OnFault is told of a refusal; empty before).
  const char* FaultText() const { return Faulting() ? FFaultText : ""; }
  // [any-thread] Bypass with a crossfade and loudness match (the effect keeps running).
  TEffectAB& AB() { return FAB; }
  // [any-thread] Samples the plug-in gave out that were not numbers (NaN or infinite), which
  // were replaced by silence, since it was loaded; the frame (counted from the load, over
  // every stream) of the first block that held one, -1 when none did.
  uint64_t NonFiniteSamples() const { return FNonFinite.load(); }
  // [any-thread] How long the plug-in's current processing call has lasted (0: none is
  // running). Only a host that calls the plug-in in this process knows; a plug-in in a process
  // of its own is watched there.
  std::chrono::milliseconds InPluginFor() const;
  // [ui-thread] The plug-in's processing never came back: the host is given up on with `how`
  // as its fault (OnFault hears it). Nothing of it may be called afterwards: the stuck thread
  // may still be inside it.
  void GiveUp(const std::string& how);
  int64_t FirstNonFiniteFrame() const { return FFirstNonFiniteFrame.load(); }

  // [any-thread] The latency the plug-in reports now (frames its output lags its input), as
  // it last said it; 0 when it says nothing.
  virtual uint32_t LatencySamples() const { return 0; }
  // [any-thread] The tail the plug-in reports (frames its output goes on after its input
  // falls silent): kNoTail when it says nothing, kInfiniteTail for one that never ends.
  static constexpr int64_t kNoTail = -1;
  static constexpr int64_t kInfiniteTail = INT64_MAX;
  virtual int64_t TailSamples() const { return kNoTail; }

  // How a stream rendered offline into a file begins and ends. Inactive (live playback, and
  // by default) every block goes out as it comes. Active, the plug-in's latency is dropped
  // from the start (followed when the plug-in changes it) unless `keepLatency`, and after the
  // input's end the effect is fed silence until its output has stayed below `quietLevel` (full
  // scale 1.0) for 200 ms, at least for the tail it reports and at most `tailSeconds`; with
  // `tailSeconds` 0 the output has the input's length exactly.
  struct TRenderEnd {
    bool active = false;
    bool keepLatency = false;
    double tailSeconds = 30;
    double quietLevel = 1e-6;  // -120 dBFS
  };
  // [ui-thread] Before the stream starts; it holds for every stream until set again.
  void SetRenderEnd(const TRenderEnd& end) { FRenderEnd = end; }
  // Values that are not numbers go out as they are, neither silenced nor counted: the host in
  // an effect process, whose program does both with what it gives out.
  void SetPassNonFinite(bool pass) { FPassNonFinite = pass; }
  // [any-thread] Of the last stream rendered so: the latency dropped from its start (net), and
  // the frames given out after the input's length.
  int64_t CompensatedLatency() const { return FLastShift.load(); }
  int64_t FramesAfterInput() const { return FLastAfter.load(); }

 protected:
  // [audio-thread] A processed block out to every output: as it is, or aligned and cut as a
  // render asks (SetRenderEnd). The plug-in's latency is LatencySamples() for the block, or
  // from frame `latencyFrom` on, and `latencyBefore` before it (a change inside a block of
  // several of the plug-in's, from an effect process).
  void SendProcessed(const TALAudioBufferRef& buffer, size_t latencyFrom = 0, uint32_t latencyBefore = 0);
  bool ContinuesAfterEnd() override;
  // Every format lets a block be shorter than the most it was prepared for.
  bool TakesShortBlocks() const override { return true; }
  void IntStop() override;
  // One parameter by index: to `normalized`, or (when `text` is not empty) to what the plug-in
  // makes of that text.
  virtual bool SetParameterAt(size_t index, double normalized, const std::string& text, std::string& error) = 0;
  // Whether `text` names one of parameter `index`'s values (a switch's "On", a choice's label),
  // for a format whose parameters list their value names; such a word is handed on as a value.
  virtual bool NamesValue(size_t /*index*/, const std::string& /*text*/) { return false; }
  // Records why loading failed and returns false, so a failing step reads `return Fail(...)`.
  bool LoadFailed(std::string why) {
    FLoadError = std::move(why);
    return false;
  }
  std::string FLoadError;
  std::string FPluginId;
  uint32_t FStreamRate = 0;
  // [audio-thread] A block the plug-in gave out, before A/B. Its values that are not numbers
  // (NaN, infinite) are silenced and counted where they go out: here while playing (every frame
  // is heard), as its frames are sent in a render (the latency taken off the start and the quiet
  // end of a tail are not written, so they do not count; a render's A/B gives B as it is), and
  // not at all in an effect process, whose program counts what it gives out.
  void NoteBlock(IALAudioBuffer& block) {
    if (!FRenderEnd.active && !FPassNonFinite) SilenceNonFinite(block, FFramesOut.load());
    FFramesOut += block.Frames();
  }
  // [audio-thread] Silences the samples of `block` that are not finite and counts them; `at`:
  // the output frame the block starts at.
  void SilenceNonFinite(IALAudioBuffer& block, uint64_t at);
  // [audio-thread] The plug-in refused to process a block, or threw (`how`: "it refused to
  // process (...)"): the host gives out nothing from now on. Only noted (no lock, no
  // allocation, no post): the host's UI pass hands it to OnFault by DeliverFault.
  void ProcessRefused(const char* how);
  // [audio-thread] Held around a call into the plug-in's processing: times it, and lets go of
  // the graph's wiring lock meanwhile (so a call that hangs can be cut out of the graph).
  class TProcessCall {
   public:
    explicit TProcessCall(TALVSTBasicHost& host);
    ~TProcessCall();
    TProcessCall(const TProcessCall&) = delete;
    TProcessCall& operator=(const TProcessCall&) = delete;

   private:
    TALVSTBasicHost& FHost;
    TOWPin::DeliveryPause FPause;
  };
  std::atomic<int64_t> FInPluginSince{0};  // steady-clock ns when a processing call began
  // [ui-thread] OnFault hears a fault ProcessRefused noted, once.
  void DeliverFault();
  std::atomic<bool> FFaulting{false};
  bool FFaultDelivered = false;
  char FFaultText[256] = {};
  std::atomic<uint64_t> FNonFinite{0};
  std::atomic<int64_t> FFirstNonFiniteFrame{-1};
  std::atomic<uint64_t> FFramesOut{0};
  // Runs `step` with the errors it reports collected instead of raised; the first one's text,
  // empty when there was none.
  std::string CollectErrors(const std::function<void()>& step);
  virtual void FileNameChanged() = 0;
  virtual void DoEnabledChange() = 0;

  bool FEnabled = true;
  std::atomic<bool> FEnabledFlag{true};
  std::atomic<bool> FRealTimeFlag{true};
  TEffectAB FAB;
  TALVSTPrecision FPrecision = TALVSTPrecision::vstp32;

 private:
  // The render's alignment of the current stream (audio thread; set up on the UI thread
  // before the stream).
  TRenderEnd FRenderEnd;
  bool FPassNonFinite = false;
  int64_t FInFrames = 0;    // input frames processed
  int64_t FOutFrames = 0;   // frames given out
  int64_t FShift = 0;       // latency dropped from the output so far, net
  int64_t FAfterProcessed = 0;  // frames of silence processed after the input's end
  bool FAfterEnd = false;   // the input has ended: silence goes in
  bool FTailDone = false;   // the tail has died away: nothing more goes out
  TALAudioBufferRef FPiece;  // a block's part that goes out, or silence put in
  TALAudioBufferRef FHeld;   // the quiet frames at the tail's end, not given out yet
  void SendAligned(const TALAudioBufferRef& buffer, size_t begin, size_t end, int64_t latency);
  // Output frames the stream may reach, and those its tail lasts at least.
  int64_t TailLimit() const;
  int64_t TailLeast() const;
  std::atomic<int64_t> FLastShift{0}, FLastAfter{0};
};

}  // namespace qx
