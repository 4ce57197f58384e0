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

// ---- small helpers ----

// A short pause of the UI thread, kept only where what follows waits for something that says
// nothing when it is done: the sound server's stream after a flush, an effect's editor window and
// process going away, the device list settling. Writers, the capture and the mixers report their
// completion (their calls return done, or WaitStopped) and are not paused for.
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

void TQxSession::EndAtOnce() {
  QX_UI_THREAD();
  if (FSettingsRead) SaveSettings();
  KillTask();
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

// A player reached the end of its file (or was stopped). At the end of the file the mixer
// still holds its last blocks: they are played before the transport stops, so the end of the
// file is heard (a Stop drops what is queued).
void TQxSession::PlayerStopped(TSLComponent* sender, std::chrono::steady_clock::time_point limit) {
  if (FJob == TJob::Render) {
    FJobEnded = true;  // the render sees its end and finishes it
    return;
  }
  try {
    if (!(FRecording == TRecording::Writing || FRecording == TRecording::Armed ||
          FFollowUps.Due(TFollowUp::ApplyProps) || FClosingApp || FFollowUps.Due(TFollowUp::StopAgain))) {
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
  const bool due =
      FFollowUps.Take(TFollowUp::ReloadEffect) && !FEffectPath.empty() && FEffect == TEffect::None;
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
    // A plug-in stuck in this process first: until it is given up on, nothing that waits for
    // the stream (the players, the mixer) returns.
    GiveUpStuckEffect();
    if (FEffect == TEffect::Loaded) {
      FFollowUps.Add(TFollowUp::ReloadEffect);
      FFollowUps.Add(TFollowUp::StopAgain);
      StopPlayers();
      VstClose();
      FView.Changed();
      throw TQxAbandon{};
    }
    FFollowUps.Take(TFollowUp::StopAgain);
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
    if (FFollowUps.Take(TFollowUp::ApplyProps)) {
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
