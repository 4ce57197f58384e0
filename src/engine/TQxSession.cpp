#include "TQxSession.h"
#include "LowerCase.h"

#include "TQxAudioKinds.h"
#include "TQxPreferences.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <type_traits>

#include "IALFileDecoder.h"
#include "MainThreadExecute.h"
#include "TEffectHosts.h"

namespace qx {

namespace fs = std::filesystem;

namespace {


bool IsAudioExt(const std::string& ext) { return IsAudioExtension(ext); }

std::string FileNameOnly(const std::string& path) { return fs::path(path).filename().string(); }

// The slider's value as a gain: 0 is full volume, 10000 silence.
double SliderGain(int slider) { return (TQxSettings::kVolumeMax - slider) * 0.0001; }

}  // namespace

// ---- construction ----

TQxSession::TQxSession(IQxSessionView& view, bool renderMode) : Engine(renderMode), FView(view) {
  FClock.SetInterval(100);
  FClock.SetResolution(100);
  FClock.OnTimer = [this](TMultimediaTimer*) { Tick(); };
  WireEngine();
}

TQxSession::~TQxSession() {
  FClock.SetEnabled(false);
  MainThreadCancel(this);
  Engine.SetEffect(nullptr);
  DropKeptSettings();
  if (!FSettingsFolder.empty()) {
    std::error_code ec;
    fs::remove_all(FSettingsFolder, ec);
  }
}

void TQxSession::KeepEffectSettings(TALVSTBasicHost& host) {
  DropKeptSettings();
  if (FSettingsFolder.empty()) {
    std::string pattern = (fs::temp_directory_path() / "quillmox-settings-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
      // The reload then starts from the defaults: said, not silent.
      FView.Message("The settings of the effect could not be kept for its reload: " + std::string(std::strerror(errno)));
      return;
    }
    FSettingsFolder = pattern;
  }
  // VST 2: every program and which one is current; VST 3: component and controller state.
  const std::string file = FSettingsFolder + "/kept" + FFormat->settingsExt;
  std::string error;
  if (host.SavePresetFile(file, error)) {
    FKeptSettings = file;
    FKeptSettingsFor = FEffectPath;
  } else {
    FView.Message("The settings of the effect could not be kept for its reload: " + error);
  }
}

void TQxSession::RestoreEffectSettings(TALVSTBasicHost& host, const std::string& path) {
  if (FKeptSettings.empty() || FKeptSettingsFor != path) return DropKeptSettings();
  std::string error;
  if (!host.LoadPresetFile(FKeptSettings, error)) {
    FView.Message("The settings of the effect could not be given back after its reload: " + error);
  }
  DropKeptSettings();
}

void TQxSession::DropKeptSettings() {
  if (!FKeptSettings.empty()) {
    std::error_code ec;
    fs::remove(FKeptSettings, ec);
  }
  FKeptSettings.clear();
  FKeptSettingsFor.clear();
}

// The engine's events arrive on the UI thread (its components post them).
void TQxSession::WireEngine() {
  Engine.ALDSAudioPlayer.OnProgress = [this](TSLComponent*, int64_t, int64_t end, int64_t current) {
    FLength = end;
    FPosition = current;
    FView.Changed();
  };
  Engine.ALOggPlayer.OnProgress = [this](TSLComponent*, int64_t, int64_t end, int64_t current) {
    FLength = end;
    FPosition = FSourceRunning || Paused() ? current : 0;
    FOggPosition = current;
    FView.Changed();
  };
  const auto playerStopped = [this](TSLComponent* sender) {
    PlayerStopped(sender, std::chrono::steady_clock::now() + kEndPlayLimit);
  };
  Engine.ALDSAudioPlayer.OnStop = playerStopped;
  Engine.ALOggPlayer.OnStop = playerStopped;
  Engine.ALPPMPlayMeter.OnValueChange = [this](TSLComponent*, int channel, double value, double,
                                               double max) {
    if (OnPlayMeter) OnPlayMeter(channel, value, max);
  };
  Engine.ALPPMRecMeter.OnValueChange = [this](TSLComponent*, int channel, double value, double,
                                              double max) {
    if (FRecording == TRecording::Writing && OnRecMeter) OnRecMeter(channel, value, max);
  };
  // Component failures are shown, never raised into the UI loop. While a job runs the first
  // one ends it, and is its outcome.
  const auto report = [this](TSLComponent*, const std::string& text, uint32_t, bool& handled) {
    handled = true;
    MainThreadExecute(this, FJob == TJob::None, [this, text] {
      if (FJob != TJob::None) {
        if (FJobError.empty()) FJobError = text;
        return;
      }
      try {
        FView.Message(text);
      } catch (const TQxAbandon&) {
      }
    });
  };
  for (TSLComponent* c : std::initializer_list<TSLComponent*>{&Engine.ALDSAudioPlayer, &Engine.ALOggPlayer,
                                                              &Engine.ALVorbisDecompressor, &Engine.ALAudioOut,
                                                              &Engine.ALVorbisCompressor}) {
    c->OnError = report;
  }
  // The capture or a writer failing while a recording runs (the device or the server gone, a
  // full disk) ends the recording at once: the file is completed and the person told where
  // it stopped.
  const auto endRecording = [this](TSLComponent*, const std::string& text, uint32_t, bool& handled) {
    handled = true;
    MainThreadExecute(this, true, [this, text] {
      try {
        EndRecording(text);
      } catch (const TQxAbandon&) {
      }
    });
  };
  Engine.ALAudioIn.OnError = Engine.ALWaveLogger.OnError = Engine.ALOggLogger.OnError = endRecording;
}

void TQxSession::EndRecording(const std::string& why) {
  if (FRecording != TRecording::Writing) {
    FView.Message(why);
    return;
  }
  const std::string file = FRecordFile, at = FTimeText;
  CloseRec();
  // What the file holds is said, not only when it stopped: a full disk keeps less.
  const std::string saved = SavedLength(file);
  FView.Message(why + "\nThe recording was stopped at " + at +
                (saved.empty() ? "; nothing of it could be saved in " + file + "."
                               : "; the first " + saved + " are saved in " + file + "."));
}

// ---- small helpers ----

void TQxSession::Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void TQxSession::SetBusy(bool busy) {
  FBusy = busy;
  FView.SetBusyCursor(busy);
}

void TQxSession::SetTransport(TTransport t) {
  FTransport = t;
  FClock.SetEnabled(t == TTransport::Playing);
}

bool TQxSession::AudioLoaded() const {
  return !Engine.ALDSAudioPlayer.FileName().empty() || !Engine.ALOggPlayer.FileName().empty();
}

bool TQxSession::IsPlayedFile(const std::string& path) const {
  return !path.empty() &&
         (Engine.ALDSAudioPlayer.FileName() == path || Engine.ALOggPlayer.FileName() == path);
}

bool TQxSession::WriterHoldsFile() const {
  return !Engine.ALWaveLogger.FileName().empty() || !Engine.ALOggLogger.FileName().empty();
}

void TQxSession::KillTask() {
  // A recording that was running is never lost: its writer completes the file first.
  if (WriterHoldsFile()) {
    Engine.ALAudioIn.SetEnabled(false);
    Engine.ALAudioRecMixer.Stop();
    Engine.ALOggLogger.Close();
    Engine.ALWaveLogger.Close();
  }
  FView.EndProcess();
  throw TQxAbandon{};
}

// ---- the clock ----

// On the clock's own thread: the counters belong to it while it runs; the text goes to the UI.
void TQxSession::Tick() {
  if (++FTenths == 10) {
    ++FSeconds;
    FTenths = 0;
  }
  const int minutes = FSeconds / 60, hours = minutes / 60, seconds = FSeconds - 60 * minutes;
  char text[64];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%d", hours, minutes - 60 * hours, seconds,
                FTenths);
  MainThreadExecute(this, true, [this, shown = std::string(text)] {
    if (!Playing()) return;
    FTimeText = shown;
    TellNonFinite();
    FView.Changed();
  });
}

// What an effect gives out that is not a number is played as silence: said once for each
// effect the person opens, not again at its reloads.
void TQxSession::TellNonFinite() {
  const TALVSTBasicHost* host = CurrentEffect();
  if (FNonFiniteTold || !host || host->NonFiniteSamples() <= FNonFiniteBaseline) return;
  FNonFiniteTold = true;
  FView.Message("The effect \"" + FEffectName +
                "\" gave out samples that were not numbers (NaN or infinite); they are played as silence.");
}

// A player reached the end of its file (or was stopped). At the end of the file the mixer
// still holds its last blocks: they are played before the transport stops, so the end of the
// file is heard (a Stop drops what is queued).
void TQxSession::PlayerStopped(TSLComponent* sender, std::chrono::steady_clock::time_point limit) {
  if (FJob == TJob::Render) {
    FJobEnded = true;  // the render sees its end and finishes it
    return;
  }
  try {
    if (!(FRecording == TRecording::Writing || FRecording == TRecording::Armed || FApplyProps ||
          FClosingApp || FStopAfterClose)) {
      if (FTransport == TTransport::Playing && !Engine.ALAudioMixer.InputsPlayed() &&
          std::chrono::steady_clock::now() < limit) {
        FView.Defer(20, [this, sender, limit] { PlayerStopped(sender, limit); });
        return;
      }
      Stop();
    }
    FSourceRunning = false;
    if (sender == &Engine.ALOggPlayer) {
      Engine.ALOggPlayer.Close();
    } else {
      Engine.ALDSAudioPlayer.Close();
      Engine.ALDSAudioPlayer.SetCurrentSample(0);
    }
    FPosition = FOggPosition = 0;
    if (OnPlayMeter) OnPlayMeter(-1, 0, 0);
    FView.Changed();
  } catch (const TQxAbandon&) {
  }
}

// The clock is stopped first: the counters are the UI thread's again.
void TQxSession::ResetTime() {
  FTenths = 0;
  FSeconds = 0;
}

// ---- settings and devices ----

void TQxSession::ListDevices() {
  QX_UI_THREAD();
  PlayDevices = TALAudioDevices::PlaybackDevices();
  RecDevices = TALAudioDevices::CaptureDevices();
  Settings.PlayDevice = PlayDevices.empty() ? -1 : 0;
  Settings.RecDevice = RecDevices.empty() ? -1 : 0;
}

std::string TQxSession::ServerInfo() const { return TALAudioDevices::ServerInfo(); }

bool TQxSession::RefreshDevices() {
  QX_UI_THREAD();
  bool changed = false;
  for (const bool playback : {true, false}) {
    auto devices =
        playback ? TALAudioDevices::PlaybackDevices() : TALAudioDevices::CaptureDevices();
    auto& list = playback ? PlayDevices : RecDevices;
    bool differ = devices.size() != list.size();
    for (size_t i = 0; !differ && i < devices.size(); ++i)
      differ = devices[i].Description != list[i].Description;
    if (!differ) continue;
    changed = true;
    list = std::move(devices);
    (playback ? Settings.PlayDevice : Settings.RecDevice) = list.empty() ? -1 : 0;
    if (playback) {
      ApplyPlayDevice();
    } else {
      ApplyRecDevice();
    }
  }
  return changed;
}

void TQxSession::SetEffectBypassed(bool on) {
  QX_UI_THREAD();
  FEffectBypassed = on;
  ApplyAB();
}

void TQxSession::SetLoudnessMatch(bool on) {
  QX_UI_THREAD();
  FLoudnessMatch = on;
  ApplyAB();
}

void TQxSession::ApplyAB() {
  if (TALVSTBasicHost* host = CurrentEffect()) {
    host->AB().SetBypassed(FEffectBypassed);
    host->AB().SetLoudnessMatch(FLoudnessMatch);
  }
}

void TQxSession::RememberRecent(bool effect, const std::string& path) {
  QX_UI_THREAD();
  // Not being remembered is no reason to bother the person: the file or effect is open.
  (void)TQxPreferences::Update(TQxPreferences::Path(), [&](TQxPreferences& prefs) {
    TQxPreferences::Remember(effect ? prefs.RecentEffects : prefs.RecentAudioFiles, path);
  });
}

void TQxSession::SetEffectsInOwnProcess(bool own) {
  QX_UI_THREAD();
  EffectsInOwnProcess = own;
  const std::string why = TQxPreferences::Update(TQxPreferences::Path(),
                                                 [&](TQxPreferences& prefs) { prefs.EffectsInOwnProcess = own; });
  if (!why.empty()) FView.Message("The choice was not saved for the next start: " + why);
}

bool TQxSession::LoadSettings() {
  QX_UI_THREAD();
  std::string why;
  EffectsInOwnProcess = TQxPreferences::Load(TQxPreferences::Path(), &why).EffectsInOwnProcess;
  if (!why.empty()) FView.Message(why);
  bool valid = false;
  const TQxSettings stored = TQxSettings::Load(TQxSettings::Path(), valid);
  Settings.SampleRateIndex = stored.SampleRateIndex;
  ApplySampleRate();
  Pause(20);
  Settings.BitsIndex = stored.BitsIndex;
  ApplyBits();
  Pause(20);
  Settings.BufferIndex = stored.BufferIndex;
  ApplyBuffer();
  Pause(20);
  // A stored device that no longer exists leaves the current choice.
  const auto device = [](int stored, int count, int& current) {
    if (stored >= 0 && stored < count) current = stored;
    if (current < 0 && count > 0) current = 0;
  };
  device(stored.PlayDevice, static_cast<int>(PlayDevices.size()), Settings.PlayDevice);
  ApplyPlayDevice();
  Pause(20);
  device(stored.RecDevice, static_cast<int>(RecDevices.size()), Settings.RecDevice);
  ApplyRecDevice();
  SetPlayVolume(stored.PlayVolume);
  SetRecVolume(stored.RecVolume);
  Settings.Style = stored.Style;
  Settings.Maximized = stored.Maximized;
  Settings.RecordOgg = stored.RecordOgg;
  FView.Changed();
  return valid;
}

bool TQxSession::SaveSettings() {
  QX_UI_THREAD();
  Settings.Maximized = FView.Maximized();
  return Settings.Save(TQxSettings::Path());
}

void TQxSession::ApplyPlayDevice() {
  QX_UI_THREAD();
  if (Settings.PlayDevice < 0 || Settings.PlayDevice >= static_cast<int>(PlayDevices.size())) {
    std::error_code ec;
    fs::remove(TQxSettings::Path(), ec);
    FView.Message(kNoPlaybackDevice);
    KillTask();
  }
  Engine.ALAudioMixer.Stop();
  Engine.ALDSAudioPlayer.Stop();
  Engine.ALOggPlayer.Stop();
  Engine.ALAudioOut.SetEnabled(false);
  Engine.ALAudioOut.SetDeviceName(PlayDevices[static_cast<size_t>(Settings.PlayDevice)].Name);
  Engine.ALAudioOut.SetEnabled(true);
}

void TQxSession::ApplyRecDevice() {
  QX_UI_THREAD();
  if (Settings.RecDevice < 0 || Settings.RecDevice >= static_cast<int>(RecDevices.size())) {
    Settings.RecDevice = -1;
    FView.Message(kNoRecordDeviceProp);
    WarnRecordDevice = false;
    return;
  }
  Engine.ALVorbisCompressor.SetEnabled(false);
  Engine.ALAudioIn.SetEnabled(false);
  Engine.ALAudioRecMixer.Stop();
  Engine.ALAudioIn.SetDeviceName(RecDevices[static_cast<size_t>(Settings.RecDevice)].Name);
}

// Ogg Vorbis records at 44100 Hz and 16 bits whatever the WAV choice is.
void TQxSession::ApplySampleRate() {
  QX_UI_THREAD();
  const bool ogg = !FRecordFile.empty() && Settings.RecordOgg;
  const uint32_t rate = ogg ? 44100 : static_cast<uint32_t>(Settings.SampleRate());
  Engine.ALAudioIn.SetSampleRate(rate);
  Engine.ALAudioRecMixer.AudioFormat().SetSampleRate(rate);
}

void TQxSession::ApplyBits() {
  QX_UI_THREAD();
  const bool ogg = !FRecordFile.empty() && Settings.RecordOgg;
  const uint16_t bits = ogg ? 16 : static_cast<uint16_t>(Settings.Bits());
  Engine.ALAudioIn.SetBits(bits);
  Engine.ALAudioRecMixer.AudioFormat().SetValidBits(bits);
}

void TQxSession::ApplyBuffer() {
  QX_UI_THREAD();
  const auto size = static_cast<uint32_t>(Settings.BufferSize());
  Engine.ALAudioIn.SetBufferSize(size);
  Engine.ALAudioRecMixer.AudioFormat().SetBufferSize(size);
}

void TQxSession::SetPlayVolume(int slider) {
  QX_UI_THREAD();
  Settings.PlayVolume = std::clamp(slider, 0, TQxSettings::kVolumeMax);
  Engine.ALAudioMixer.SetGain(0, SliderGain(Settings.PlayVolume));
  Engine.ALAudioMixer.SetGain(1, SliderGain(Settings.PlayVolume));
}

void TQxSession::SetRecVolume(int slider) {
  QX_UI_THREAD();
  Settings.RecVolume = std::clamp(slider, 0, TQxSettings::kVolumeMax);
  Engine.ALAudioRecMixer.SetGain(0, SliderGain(Settings.RecVolume));
}

bool TQxSession::SelectRecordFormat(bool wave) {
  QX_UI_THREAD();
  if (!FRecordFile.empty()) {
    FView.Message("Record file format already selected.");
    FView.Changed();
    return false;
  }
  Settings.RecordOgg = !wave;
  FView.Changed();
  return true;
}

// New properties from the dialog: a loaded effect is closed first and loaded again once
// they are applied.
void TQxSession::NewProperties(const TQxSettings& chosen) {
  QX_UI_THREAD();
  FChosen = Settings;
  FChosen.PlayDevice = chosen.PlayDevice;
  FChosen.RecDevice = chosen.RecDevice;
  FChosen.SampleRateIndex = chosen.SampleRateIndex;
  FChosen.BitsIndex = chosen.BitsIndex;
  FChosen.BufferIndex = chosen.BufferIndex;
  if (FEffect == TEffect::Loaded) {
    FPropsAfterClose = true;
    FReloadEffect = true;
    FStopAfterClose = true;
    VstClose();
  } else {
    PropertiesOK();
  }
}

void TQxSession::PropertiesOK() {
  if (Playing()) {
    FResumeAfterProps = true;
    FApplyProps = true;
    Stop();
  } else if (FPropStep == 0) {
    FPropStep = 1;
    FView.Defer(50, [this] { PropertyStep(); });
  }
}

// The property stepper: one choice applied every 50 ms, then the file written.
void TQxSession::PropertyStep() {
  SetBusy(true);
  const int step = FPropStep++;
  const auto next = [this] { FView.Defer(50, [this] { PropertyStep(); }); };
  switch (step) {
    case 1:
      Settings.PlayDevice = FChosen.PlayDevice;
      ApplyPlayDevice();
      break;
    case 2:
      Settings.RecDevice = FChosen.RecDevice;
      ApplyRecDevice();
      break;
    case 3:
      Settings.SampleRateIndex = FChosen.SampleRateIndex;
      ApplySampleRate();
      break;
    case 4:
      Settings.BitsIndex = FChosen.BitsIndex;
      ApplyBits();
      break;
    case 5:
      Settings.BufferIndex = FChosen.BufferIndex;
      ApplyBuffer();
      if (!FClosingApp) {
        next();  // scheduled first: a message shown while loading must not stall the stepper
        ReloadEffectIfDue();
        FView.Changed();
        return;
      }
      break;
    default:
      FPropStep = 0;
      WriteSettings();
      SetBusy(false);
      FView.Changed();
      return;
  }
  next();
  FView.Changed();
}

void TQxSession::WriteSettings() {
  SaveSettings();
  if (FResumeAfterProps) {
    FResumeAfterProps = false;
    Play();
  }
}

// ---- transport ----

void TQxSession::Play() {
  QX_UI_THREAD();
  if (Playing()) {
    FView.Changed();
    return;
  }
  if (!FRecordFile.empty() && IsPlayedFile(FRecordFile)) {
    FView.Message(kRecordIsPlayed);
    CloseRec();
    FView.Changed();
    throw TQxAbandon{};
  }
  SetTransport(TTransport::Playing);
  if (FRecording == TRecording::Armed) {
    ApplySampleRate();
    Pause(50);
    ApplyBits();
    Pause(50);
    StartWriters();
    FRecording = TRecording::Writing;
  }
  if (!Engine.ALDSAudioPlayer.FileName().empty()) {
    Engine.ALAudioSwitch.SetEnabled(true);
    if (Engine.ALDSAudioPlayer.Paused()) {
      Engine.ALDSAudioPlayer.Resume();
    } else {
      Engine.ALDSAudioPlayer.SetCurrentSample(0);
      Engine.ALDSAudioPlayer.Start();
    }
    FSourceRunning = true;
  }
  if (!Engine.ALOggPlayer.FileName().empty()) {
    Engine.ALOggSwitch.SetEnabled(true);
    if (Engine.ALOggPlayer.Paused()) {
      Engine.ALOggPlayer.Resume();
    } else {
      FOggPosition = 0;
      Engine.ALOggPlayer.Start();
    }
    FSourceRunning = true;
  }
  FView.Changed();
}

void TQxSession::Pause() {
  QX_UI_THREAD();
  if (Paused() || !Playing()) {
    FView.Changed();
    return;
  }
  if (FRecording == TRecording::Writing) {
    FView.Changed();
    FView.Message(kRecordingInProgress);
    return;
  }
  if (FEffect == TEffect::Loaded && !FFormat->pauseRefused.empty()) {
    FView.Changed();
    FView.Message(FFormat->pauseRefused);
    throw TQxAbandon{};
  }
  SetTransport(TTransport::Paused);
  if (FSourceRunning) {
    if (!Engine.ALDSAudioPlayer.FileName().empty()) Engine.ALDSAudioPlayer.Pause();
    if (!Engine.ALOggPlayer.FileName().empty()) Engine.ALOggPlayer.Pause();
  }
  FSourceRunning = false;
  Engine.ALAudioSwitch.SetEnabled(false);
  Engine.ALOggSwitch.SetEnabled(false);
  Engine.ALAudioOut.Flush();
  Engine.ALOggLogger.SetEnabled(false);
  Engine.ALWaveLogger.SetEnabled(false);
  FView.Changed();
}

void TQxSession::StopPlayers() {
  Engine.ALAudioSwitch.SetEnabled(false);
  Engine.ALOggSwitch.SetEnabled(false);
  DisablePlayers();
}

// A paused player is resumed first, so that disabling it ends its stream.
void TQxSession::DisablePlayers() {
  if (Engine.ALDSAudioPlayer.Paused()) Engine.ALDSAudioPlayer.Resume();
  if (Engine.ALDSAudioPlayer.Opened()) Engine.ALDSAudioPlayer.Stop();
  if (Engine.ALOggPlayer.Paused()) Engine.ALOggPlayer.Resume();
  if (Engine.ALOggPlayer.Opened()) Engine.ALOggPlayer.Stop();
}

void TQxSession::ReloadEffectIfDue() {
  const bool due = FReloadEffect && !FEffectPath.empty() && FEffect == TEffect::None;
  FReloadEffect = false;
  if (!due) {
    if (FEffect == TEffect::None) Engine.SetEffect(nullptr);  // no reload: play dry again
    return;
  }
  Pause(50);
  VstShow();
}

// Stop. With an effect loaded and the transport running it closes the effect and is
// abandoned; it runs again about 400 ms later (AfterEffectClose) and goes on from there.
void TQxSession::Stop() {
  QX_UI_THREAD();
  if (FTransport != TTransport::Stopped) {
    if (FEffect == TEffect::Loaded) {
      FReloadEffect = true;
      FStopAfterClose = true;
      StopPlayers();
      VstClose();
      FView.Changed();
      throw TQxAbandon{};
    }
    FStopAfterClose = false;
    SetTransport(TTransport::Stopped);
    ResetTime();
    StopPlayers();
    Engine.ALAudioMixer.Stop();
    Engine.ALAudioOut.Flush();
    Engine.ALDSAudioPlayer.SetCurrentSample(0);
    FPosition = 0;
    FTimeText = "00:00:00:0";
    if (OnPlayMeter) OnPlayMeter(-1, 0, 0);
    if (OnRecMeter) OnRecMeter(-1, 0, 0);
    FSourceRunning = false;
    if (FApplyProps) {
      FApplyProps = false;
      if (!FClosingApp) {
        ReloadEffectIfDue();
        if (!FRecordFile.empty()) {
          // The partly written file goes; the recording restarts into the same name.
          FRecording = TRecording::Armed;
          Engine.ALVorbisCompressor.SetEnabled(false);
          Engine.ALAudioIn.SetEnabled(false);
          Engine.ALAudioRecMixer.Stop();
          // The stop has reached the writers once the mixer's thread is done.
          Engine.ALAudioRecMixer.WaitStopped(std::chrono::milliseconds(150));
          Engine.ALOggLogger.SetEnabled(false);
          Engine.ALWaveLogger.SetEnabled(false);
          Pause(150);
          Engine.ALOggLogger.Close();
          Engine.ALWaveLogger.Close();
          std::error_code ec;
          fs::remove(FRecordFile, ec);
        }
        FPropStep = 1;
        FView.Defer(50, [this] { PropertyStep(); });
      }
    } else {
      if (FRecording != TRecording::Closing) {
        if (WriterHoldsFile()) {
          CloseRec();
        } else if (!FClosingApp && !FWaitingFile.empty()) {
          CloseAudio();
        }
      }
      if (!FClosingApp) ReloadEffectIfDue();
    }
  } else {
    FPosition = 0;
    FTimeText = "00:00:00:0";
  }
  FView.Changed();
  if (FClosingApp && FRecording != TRecording::Closing) {
    SetBusy(false);
    FReadyClose = true;
    Pause(50);
    BeforeClose();
  }
}

int64_t TQxSession::PositionMoved(int64_t want, bool seek) {
  QX_UI_THREAD();
  if (Engine.ALOggPlayer.Paused()) return FOggPosition;  // Ogg files cannot be sought
  if (!Engine.ALOggPlayer.FileName().empty() && want != FOggPosition && Playing()) return want;
  if (seek && !Engine.ALDSAudioPlayer.FileName().empty()) {
    // Small moves (the slider following the player) are not seeks.
    const int64_t c = Engine.ALDSAudioPlayer.CurrentSample();
    if (want < c - 800 || want > c + 800) {
      Engine.ALDSAudioPlayer.SetCurrentSample(want);
      Engine.ALAudioOut.Flush();
    }
  }
  return want;
}

// ---- audio file ----

TQxSession::TOpenCheck TQxSession::CheckAudioFile(const std::string& path) {
  std::error_code ec;
  if (path.empty() || !fs::exists(path, ec)) return TOpenCheck::Missing;
  return IsAudioExt(LowerExtension(path)) ? TOpenCheck::Ok : TOpenCheck::BadFormat;
}

void TQxSession::OpenAudio(const std::string& path) {
  QX_UI_THREAD();
  FWaitingFile = fs::absolute(path).string();
  if (FTransport != TTransport::Stopped) {
    Stop();
  } else {
    CloseAudio();
  }
}

void TQxSession::CloseAudio() {
  QX_UI_THREAD();
  DisablePlayers();
  Engine.ALAudioMixer.Stop();
  Engine.ALAudioOut.Flush();
  Engine.ALVorbisDecompressor.FlushQueue();
  FPosition = FLength = FOggPosition = 0;
  Engine.ALDSAudioPlayer.SetFileName("");
  Engine.ALOggPlayer.SetFileName("");
  FAudioFile.clear();
  FView.Changed();
  Pause(100);
  if (OnPlayMeter) OnPlayMeter(-1, 0, 0);
  if (FRecording != TRecording::Writing && FRecording != TRecording::Armed && FWaitingFile.empty())
    Stop();
  FPosition = 0;
  if (!FWaitingFile.empty()) {
    FAudioFile = FWaitingFile;
    FWaitingFile.clear();
    FBusy = false;
    ConvertToOpen();
  }
  FView.Changed();
}

// Loads FAudioFile into its player. Both players know the length once the file is open, so
// nothing is played to learn it (a probe run would only start decoding for nothing): the
// slider's range and the too-short guard come from the open file.
void TQxSession::ConvertToOpen() {
  SetBusy(true);
  const std::string ext = LowerExtension(FAudioFile);
  if (!IsAudioExt(ext)) {
    FView.Message("The selected file has an invalid file format.");
    FWaitingFile.clear();
    SetBusy(false);
    CloseAudio();
    return;
  }
  Engine.ALVorbisDecompressor.FlushQueue();
  Engine.ALDSAudioPlayer.SetFileName("");
  Engine.ALDSAudioPlayer.Stop();
  Engine.ALOggPlayer.SetFileName("");
  Engine.ALOggPlayer.Stop();
  Engine.ALAudioMixer.Stop();
  // Nothing reaches the mixer during the probe.
  Engine.ALAudioSwitch.SetEnabled(false);
  Engine.ALOggSwitch.SetEnabled(false);
  Pause(50);
  Engine.ALAudioOut.Flush();
  Pause(50);
  // Our own Vorbis decoder plays mono and stereo; a file of more channels goes through the
  // general decoder, which mixes it down.
  bool ogg = ext == ".ogg";
  if (uint32_t rate = 0; ogg) {
    uint16_t channels = 0;
    if (ReadVorbisHeader(FAudioFile, rate, channels).empty() && channels > 2) ogg = false;
  }
  bool opened;
  if (!ogg) {
    Engine.ALDSAudioPlayer.SetFileName(FAudioFile);
    opened = Engine.ALDSAudioPlayer.Open();
  } else {
    Engine.ALOggPlayer.SetFileName(FAudioFile);
    opened = Engine.ALOggPlayer.Open();
    FOggPosition = 0;
  }
  const int64_t length = ogg ? Engine.ALOggPlayer.Length() : Engine.ALDSAudioPlayer.SamplesCount();
  FView.Changed();
  if (!opened) {
    // The player has said why; a second message about its length would be wrong.
    SetBusy(false);
    CloseAudio();
    return;
  }
  if (ogg ? length < 50 : length < 50000) {
    SetBusy(false);
    FView.Message("Audio file is too short");
    CloseAudio();
    return;
  }
  FLength = length;
  RememberRecent(false, FAudioFile);
  Engine.ALAudioMixer.Stop();
  Engine.ALDSAudioPlayer.SetCurrentSample(0);
  FPosition = 0;
  ResetTime();
  SetBusy(false);
  FView.Changed();
}

// ---- recording ----

void TQxSession::ClearRecordChoice() {
  FRecordFile.clear();
  FRecording = TRecording::Idle;
  Engine.ALWaveLogger.SetFileName("");
  Engine.ALOggLogger.SetFileName("");
}

void TQxSession::KeepOrClearRecordChoice() {
  if (FRecording == TRecording::Idle) ClearRecordChoice();
  FView.Changed();
}

bool TQxSession::CanChooseRecordFile() {
  QX_UI_THREAD();
  if (Settings.RecDevice < 0) {
    FView.Message(kNoRecordDeviceRec);
    WarnRecordDevice = false;
    ClearRecordChoice();
    FView.Changed();
    return false;
  }
  if (FBusy) {
    FView.Message(kBusyMessage);
    KeepOrClearRecordChoice();
    return false;
  }
  if (WriterHoldsFile()) {
    FView.Message(kRecordingInProgress);
    KeepOrClearRecordChoice();
    return false;
  }
  return true;
}

void TQxSession::GiveUpRecord() {
  DialogOpen = false;
  CloseRec();
  SetBusy(false);
  FView.Changed();
  throw TQxAbandon{};
}

std::string TQxSession::CheckRecordFile(const std::string& path) {
  const bool existed = ::access(path.c_str(), F_OK) == 0;
  // Opened for writing without truncating: an existing file (the person agreed to replace
  // it) stays as it is until the recording starts; a file made here goes again.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  if (!existed) ::unlink(path.c_str());
  return {};
}

std::string TQxSession::SavedLength(const std::string& path) {
  std::string why;
  auto decoder = CreateFileDecoder(why);
  int64_t samples = 0;
  IALFileDecoder::Format format;
  if (!decoder || !decoder->Open(path, {}, samples, format).empty() || samples <= 0 || format.rate == 0) return {};
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", double(samples) / format.rate);
  return text;
}

void TQxSession::ArmRecording(const std::string& chosen) {
  QX_UI_THREAD();
  const std::string file = fs::path(chosen).extension().empty() ? chosen + RecordExt() : chosen;
  // Nothing is captured into nowhere: a missing folder or permission is told now.
  if (const std::string why = CheckRecordFile(file); !why.empty()) {
    FView.Message("Can't create the record file " + file + ": " + why);
    GiveUpRecord();
  }
  FRecordFile = file;
  FRecording = TRecording::Armed;
  DialogOpen = false;
  FView.Changed();
  ApplySampleRate();
  Pause(50);
  ApplyBits();
  Pause(50);
  if (!Playing()) return;
  if (IsPlayedFile(FRecordFile)) {
    FView.Message(kRecordIsPlayed);
    // The choice is dropped by CloseRec's own step, which also gives the capture its WAV
    // rate and bits back.
    GiveUpRecord();
  }
  StartWriters();
  FRecording = TRecording::Writing;
  FView.Changed();
}

std::string TQxSession::LostAudioText() const {
  const uint64_t frames = Engine.ALAudioIn.LostFrames(), overflows = Engine.ALAudioIn.Overflows();
  if (frames == 0 && overflows == 0) return {};
  char text[200];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(frames) / Engine.ALAudioIn.SampleRate());
  return std::string("The recording lost audio: ") + text + " s that Quillmox could not take, and " +
         std::to_string(overflows) + " overflows the sound server reported.";
}

void TQxSession::StartWriters() {
  if (Settings.RecordOgg) {
    Engine.ALWaveLogger.SetFileName("");
    Engine.ALWaveLogger.SetEnabled(false);
    Pause(50);
    Engine.ALOggLogger.SetFileName(FRecordFile);
    Engine.ALVorbisCompressor.SetEnabled(true);
    Engine.ALOggLogger.SetEnabled(true);
  } else {
    Engine.ALOggLogger.SetFileName("");
    Engine.ALOggLogger.SetEnabled(false);
    Pause(50);
    Engine.ALWaveLogger.SetFileName(FRecordFile);
    Engine.ALVorbisCompressor.SetEnabled(false);
    Engine.ALWaveLogger.SetEnabled(true);
  }
  Pause(100);
  Engine.ALAudioIn.SetEnabled(true);
}

void TQxSession::CloseRec() {
  QX_UI_THREAD();
  if (FBusy) {
    FView.Message(kBusyMessage);
    KeepOrClearRecordChoice();
    return;
  }
  if (FRecording == TRecording::Idle) {
    ClearRecordChoice();
    FView.Changed();
    return;
  }
  if (!WriterHoldsFile()) {
    // Chosen but never started: the choice goes and the capture gets its WAV format back.
    ClearRecordChoice();
    FView.Changed();
    ApplySampleRate();
    Pause(50);
    ApplyBits();
    return;
  }
  FRecording = TRecording::Closing;
  SetBusy(true);
  FView.Changed();
  Engine.ALAudioIn.SetEnabled(false);
  Engine.ALAudioRecMixer.Stop();
  // The stop has reached the writers once the mixer's thread is done.
  Engine.ALAudioRecMixer.WaitStopped(std::chrono::milliseconds(200));
  if (!Engine.ALOggLogger.FileName().empty()) Engine.ALOggLogger.Close();
  if (!Engine.ALWaveLogger.FileName().empty()) Engine.ALWaveLogger.Close();
  Pause(200);
  Engine.ALOggLogger.SetEnabled(false);
  Engine.ALWaveLogger.SetEnabled(false);
  Pause(100);
  ClearRecordChoice();
  ApplySampleRate();
  Pause(50);
  ApplyBits();
  Pause(50);
  if (OnRecMeter) OnRecMeter(-1, 0, 0);
  SetBusy(false);
  FView.Changed();
  if (OnRecordingClosed) OnRecordingClosed();
  if (const std::string lost = LostAudioText(); !lost.empty()) FView.Message(lost);
  if (FClosingApp) Stop();
  if (!FWaitingFile.empty()) CloseAudio();
}

// ---- effects ----

TALVSTBasicHost* TQxSession::Slot(int number) {
  auto& slot = Slots().hosts.at(static_cast<size_t>(number - 1));
  if (!slot) {
    slot = CreateEffectHost(*FFormat, FFormat->label + "EffHost" + std::to_string(number), FFormat->hostBlock);
    slot->SetEnabled(false);
  }
  return slot.get();
}

int TQxSession::NextSlot(const std::string& format) const {
  const TPluginFormat* f = FormatNamed(format);
  const auto it = f ? FSlots.find(f->kind) : FSlots.end();
  return it == FSlots.end() ? 1 : it->second.next;
}

TALVSTBasicHost* TQxSession::CurrentEffect() const {
  if (FEffect != TEffect::Loaded) return nullptr;
  if (FOwnProcess) return FProxy.get();
  const auto it = FSlots.find(FFormat->kind);
  const int n = it == FSlots.end() ? 0 : it->second.next - 1;
  if (n < 1 || n > kSlots) return nullptr;
  return it->second.hosts[static_cast<size_t>(n - 1)].get();
}

TALEffectProxy& TQxSession::FreshProxy() {
  if (FEndedProxy && Engine.Effect() == FEndedProxy.get()) Engine.TakeOutEffect();
  FEndedProxy.reset();
  if (FProxy && Engine.Effect() == FProxy.get()) Engine.TakeOutEffect();
  FProxy = std::make_unique<TALEffectProxy>(FFormat->label + "EffHost");
  FProxy->SetRealTime(!Engine.RenderMode());
  if (FFormat->hostBlock) FProxy->SetBufferSize(FFormat->hostBlock);
  return *FProxy;
}

// The effect's process ended while in use: the effect is taken out (the mixer feeds the
// equaliser again, so playback and a recording go on) and the person is told which effect
// stopped and how. It is not loaded again by the next Stop.
void TQxSession::EffectFault(TALVSTBasicHost* host, const std::string& how) {
  if (host != CurrentEffect() || FEffect != TEffect::Loaded) return;
  const std::string name = FEffectName;
  if (!FOwnProcess && host->Editor().Visible()) host->Editor().Hide();
  // Rendering to a file, the output ends where the effect stopped rather than going on dry:
  // the ended effect stays in the chain, gives out nothing more and passes the end of the
  // stream on, so the outputs below it are completed.
  if (!Engine.RenderMode()) Engine.SetEffect(nullptr);
  FEffect = TEffect::None;
  FEffectPath.clear();
  FReloadEffect = false;
  DropKeptSettings();
  if (FOwnProcess) FEndedProxy = std::move(FProxy);
  ++FEffectFaults;
  FLastEffectFault = "The effect \"" + name + "\" stopped: " + how +
                     (Engine.RenderMode() ? ". It was taken out; the render ends where it stopped."
                                          : ". It was taken out; playback goes on without it.");
  FView.Changed();
  FView.Message(FLastEffectFault);
}

std::string TQxSession::EffectTitle() const {
  if (FEffect != TEffect::Loaded) return {};
  const std::string name = FEffectName.empty() ? FileNameOnly(FEffectPath) : FEffectName;
  return name + " (" + FFormat->name + (FEffectMono ? ", mono, both channels)" : ")");
}

void TQxSession::OpenEffect(const std::string& path, const std::string& id) {
  QX_UI_THREAD();
  FEffectPath = path;
  FEffectId = id;
  FNonFiniteTold = false;
  FFreshEffect = true;  // opened by the person: it starts from its own defaults
  DropKeptSettings();
  if (FTransport != TTransport::Stopped) {
    FReloadEffect = true;
    Stop();
    return;
  }
  if (FEffect == TEffect::Loaded) {
    VstClose();
    Pause(200);
  }
  VstShow();
}

void TQxSession::CloseEffect() {
  QX_UI_THREAD();
  FReloadEffect = false;
  DropKeptSettings();
  if (FEffect == TEffect::Loaded) {
    VstClose();
  } else {
    Engine.SetEffect(nullptr);  // a reload that was due is off: the mixer feeds the equaliser
  }
}

void TQxSession::VstShow() {
  const std::string path = FEffectPath;
  std::error_code ec;
  if (path.empty() || !fs::exists(path, ec)) {
    FEffect = TEffect::None;
    FEffectPath.clear();
    Engine.SetEffect(nullptr);
    FView.Changed();
    FView.Message("VST plugin file not exists!");
    return;
  }
  FFormat = &FormatToLoad(path);
  const int n = Slots().next;
  Engine.ALAudioMixer.Stop();
  Pause(50);
  if (n > kSlots && !EffectsInOwnProcess) {
    FEffectPath.clear();
    FReloadEffect = false;
    FEffect = TEffect::None;
    Engine.SetEffect(nullptr);
    Stop();
    FView.Message(FFormat->noSlot);
    return;
  }
  // A plug-in that refuses or throws leaves a clear message with its reason.
  std::string reason;
  if (LoadSlot(n, path, true, reason)) {
    Pause(50);
    FView.Changed();
    return;
  }
  Engine.ALAudioOut.Flush();
  FEffectPath.clear();
  FView.Changed();
  std::string text = FFormat->invalid;
  if (!reason.empty()) text += "\n" + reason;
  FView.Message(text);
}

bool TQxSession::LoadEffect(const std::string& path, std::string& reason, const std::string& id) {
  QX_UI_THREAD();
  FEffectPath = path;
  FEffectId = id;
  FFormat = &FormatToLoad(path);
  const int n = Slots().next;
  if (n > kSlots && !EffectsInOwnProcess) {
    reason = "All 30 slots of this kind are used.";
    return false;
  }
  return LoadSlot(n, path, false, reason);
}

// Loads the plug-in into slot `n` of its kind and puts it in the graph. A slot whose load
// failed is emptied and serves the next attempt; a successful load takes the slot for good.
bool TQxSession::LoadSlot(int n, const std::string& path, bool withEditor, std::string& reason) {
  bool accepted = false;
  FOwnProcess = EffectsInOwnProcess;
  TALVSTBasicHost* host = nullptr;
  try {
    host = FOwnProcess ? static_cast<TALVSTBasicHost*>(&FreshProxy()) : Slot(n);
    accepted = LoadInto(*host, path, withEditor, reason);
  } catch (const std::exception& e) {
    reason = e.what();
  }
  if (accepted) {
    FEffect = TEffect::Loaded;
    RememberRecent(true, TPluginRef{FFormat->name, path, FEffectId}.Text());
    // In process the number is the slot's; in its own process it counts the loads of the kind.
    const int number = FOwnProcess ? ++Slots().ownLoads : n;
    FEffectLabel = FFormat->label + std::to_string(number) + " " + FileNameOnly(path);
    if (!FOwnProcess) Slots().next = n + 1;
    ApplyAB();
    return true;
  }
  try {
    if (FOwnProcess) {
      Engine.SetEffect(nullptr);
      FProxy.reset();
    } else if (host) {
      ReleaseSlot(*host);
    }
  } catch (const std::exception&) {
  }
  Engine.SetEffect(nullptr);
  FEffect = TEffect::None;
  return false;
}

// An in-process slot's plug-in goes (its editor first).
void TQxSession::ReleaseSlot(TALVSTBasicHost& host) {
  if (host.Editor().Visible()) host.Editor().Hide();
  host.SetFileName("");
  host.SetEnabled(false);
}

// Inserts the host, loads the plug-in and (`withEditor`) shows its editor: true when the
// effect is usable. `reason` gets the host's first error, or what the plug-in lacks.
bool TQxSession::LoadInto(TALVSTBasicHost& host, const std::string& path, bool withEditor, std::string& reason) {
  host.OnError = [&reason](TSLComponent*, const std::string& text, uint32_t, bool& handled) {
    if (reason.empty()) reason = text;
    handled = true;
  };
  host.OnFault = [this](TALVSTBasicHost* h, const std::string& how) { EffectFault(h, how); };
  host.SetEnabled(true);
  host.SetPluginId(FEffectId);
  host.SetFileName(path);
  host.Open();
  // Set up on this thread for the stream the mixer makes, then put into the graph: joining
  // a running stream (or the next one) only starts processing on the mixer's thread.
  if (host.Opened()) host.Prepare(Engine.ALAudioMixer.AudioFormat().Format());
  if (host.Opened()) Engine.SetEffect(&host);
  FFreshEffect = false;
  if (host.Opened()) {
    RestoreEffectSettings(host, path);
    FNonFiniteBaseline = host.NonFiniteSamples();
    FEffectName = host.EffectName();
    FEffectMono = host.MonoEffect();
  }
  if (withEditor) Pause(100);
  bool ok = false;
  if (!host.Opened()) {
    if (reason.empty()) reason = host.LoadError();
    if (reason.empty()) reason = "The plug-in could not be opened.";
  } else if (!withEditor) {
    ok = true;
  } else if (!host.Editor().Available()) {
    if (reason.empty()) reason = "The plug-in declares no editor.";
  } else if (!(ok = host.Editor().Show()) && reason.empty()) {
    reason = "The plug-in's editor could not be shown.";
  }
  // Later failures (while processing) are the host's to survive; nothing shows them.
  host.OnError = [](TSLComponent*, const std::string&, uint32_t, bool& handled) { handled = true; };
  return ok;
}

void TQxSession::VstClose() {
  if (FEffect != TEffect::Loaded || FClosingEffect) return;
  FClosingEffect = true;
  const int n = Slots().next - 1;
  if (FReloadEffect && !FFreshEffect) {
    if (TALVSTBasicHost* host = CurrentEffect()) KeepEffectSettings(*host);
  }
  if (FOwnProcess) {
    if (FProxy) FProxy->Editor().Hide();
  } else {
    Slot(n)->Editor().Hide();
  }
  // With a reload due the mixer stays apart from the equaliser until the next host is in
  // (or a failed load joins them): nothing is heard dry in between.
  if (FReloadEffect) {
    Engine.TakeOutEffect();
  } else {
    Engine.SetEffect(nullptr);
  }
  FProxy.reset();  // out of the graph: its process ends
  // A retired slot lets its plug-in go once out of the graph (the slot itself stays used):
  // what it held would otherwise stay for the rest of the run.
  if (!FOwnProcess) ReleaseSlot(*Slot(n));
  Pause(50);
  FClosingEffect = false;
  FEffect = TEffect::None;
  FView.Changed();
  if (FStopAfterClose) FView.Defer(400, [this] { AfterEffectClose(); });
}

// About 400 ms after an effect was closed as part of a Stop (or of new properties), the
// interrupted action goes on.
void TQxSession::AfterEffectClose() {
  FStopAfterClose = false;
  if (FPropsAfterClose) {
    FPropsAfterClose = false;
    PropertiesOK();
  } else {
    Stop();
  }
}

void TQxSession::VstDestroy() {
  // The process ends right after: nothing is closed, the slots are only forgotten (kept
  // aside, so that a session that outlives this step still frees them with itself).
  for (auto& [kind, slots] : FSlots) {
    for (auto& s : slots.hosts) {
      if (s) FRetired.push_back(std::move(s));
    }
  }
  if (FProxy) {
    Engine.SetEffect(nullptr);
    FProxy.reset();
  }
}

// ---- shutdown ----

void TQxSession::BeforeClose() {
  QX_UI_THREAD();
  if (FBusy) {
    if (FView.AskOK("Quillmox is busy. Do you want to stop the program and close Quillmox now?")) {
      SetBusy(false);
      KillTask();
    }
    return;
  }
  if (FReadyClose) {
    Pause(50);
    VstDestroy();
    Pause(100);
    Engine.ALAudioMixer.Stop();
    Engine.ALDSAudioPlayer.Stop();
    Engine.ALOggPlayer.Stop();
    Engine.ALVorbisCompressor.SetEnabled(false);
    Engine.ALAudioRecMixer.Stop();
    Engine.ALAudioIn.SetEnabled(false);
    Engine.ALPPMPlayMeter.OnValueChange = nullptr;
    Engine.ALPPMRecMeter.OnValueChange = nullptr;
    Engine.ALVorbisDecompressor.SetEnabled(false);
    Engine.ALAudioOut.SetEnabled(false);
    Engine.ALOggLogger.SetEnabled(false);
    Engine.ALWaveLogger.SetEnabled(false);
    FClock.SetEnabled(false);
    Pause(50);
    KillTask();
  }
  FClosingApp = true;
  SaveSettings();
  Stop();
}

void TQxSession::CloseRequested() {
  QX_UI_THREAD();
  if (FReadyClose) KillTask();
  BeforeClose();
}

}  // namespace qx
