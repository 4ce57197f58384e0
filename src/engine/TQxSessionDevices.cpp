// The session's devices, settings and properties: the sound server's devices, the settings
// file, and new properties applied step by step.
#include "TQxSession.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "LowerCase.h"
#include "MainThreadExecute.h"
#include "TQxPreferences.h"
#include "TQxPropFile.h"

namespace qx {

namespace fs = std::filesystem;

namespace {

// The slider's value as a gain: 0 is full volume, 10000 silence.
double SliderGain(int slider) { return (TQxSettings::kVolumeMax - slider) * 0.0001; }

}  // namespace

namespace {

int IndexOf(const std::vector<TALAudioDevice>& list, const std::string& name) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].Name == name) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

// The server's default device of a list (the first when it names none in it), -1 in an empty one.
int TQxSession::DefaultDevice(bool playback) const {
  const auto& list = playback ? PlayDevices : RecDevices;
  if (list.empty()) return -1;
  const TALAudioDevices::TDefaults defaults = TALAudioDevices::Defaults();
  const int found = IndexOf(list, playback ? defaults.sink : defaults.source);
  return found >= 0 ? found : 0;
}

void TQxSession::ListDevices() {
  QX_UI_THREAD();
  PlayDevices = TALAudioDevices::PlaybackDevices();
  RecDevices = TALAudioDevices::CaptureDevices();
  // Until settings say otherwise: the server's defaults (not the first of a list, which for
  // capture is usually a sink's monitor).
  Settings.PlayDevice = DefaultDevice(true);
  Settings.RecDevice = DefaultDevice(false);
}

// The device chosen by name when it is in the list; one that is gone is told and the server's
// default takes its place (as it does when there is no name).
int TQxSession::ChooseDevice(bool playback, const std::string& name) {
  const auto& list = playback ? PlayDevices : RecDevices;
  if (name.empty()) return DefaultDevice(playback);
  const int found = IndexOf(list, name);
  if (found >= 0) return found;
  const int fallback = DefaultDevice(playback);
  FView.Message(std::string(playback ? "The playback device \"" : "The record device \"") + name +
                "\" is not there any more: " +
                (fallback >= 0 ? "the sound server's default, \"" + list[static_cast<size_t>(fallback)].Description + "\", is used."
                               : "there is none to use."));
  return fallback;
}

std::string TQxSession::ChosenDeviceName(bool playback) const {
  const auto& list = playback ? PlayDevices : RecDevices;
  const int i = playback ? Settings.PlayDevice : Settings.RecDevice;
  return i >= 0 && i < static_cast<int>(list.size()) ? list[static_cast<size_t>(i)].Name : std::string();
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
      differ = devices[i].Name != list[i].Name || devices[i].Description != list[i].Description;
    if (!differ) continue;
    changed = true;
    // The chosen device stays chosen wherever the list now has it.
    const std::string chosen = ChosenDeviceName(playback);
    list = std::move(devices);
    (playback ? Settings.PlayDevice : Settings.RecDevice) = ChooseDevice(playback, chosen);
    if (playback) {
      ApplyPlayDevice();
    } else {
      ApplyRecDevice();
    }
  }
  return changed;
}

bool TQxSession::LoadSettings() {
  QX_UI_THREAD();
  FSettingsRead = true;
  std::string why;
  const TQxPreferences prefs = TQxPreferences::Load(TQxPreferences::Path(), &why);
  EffectsInOwnProcess = prefs.EffectsInOwnProcess;
  if (!why.empty()) FView.Message(why);
  bool valid = false;
  const TQxSettings stored = TQxSettings::Load(TQxSettings::Path(), valid);
  Settings.SampleRateIndex = stored.SampleRateIndex;
  // Each property is set at once (the components take it under their lock): nothing to wait for
  // between them.
  ApplySampleRate();
  Settings.BitsIndex = stored.BitsIndex;
  ApplyBits();
  Settings.BufferIndex = stored.BufferIndex;
  ApplyBuffer();
  // By name where the preferences keep one (a device that is gone is told); else by the
  // settings file's position; else the current choice.
  const auto device = [this, valid](bool playback, const std::string& name, int stored, int& current) {
    const int count = static_cast<int>((playback ? PlayDevices : RecDevices).size());
    if (!name.empty()) {
      current = ChooseDevice(playback, name);
    } else if (valid && stored >= 0 && stored < count) {
      current = stored;
    }
    if (current < 0 && count > 0) current = DefaultDevice(playback);
  };
  device(true, prefs.PlayDeviceName, stored.PlayDevice, Settings.PlayDevice);
  ApplyPlayDevice();
  device(false, prefs.RecDeviceName, stored.RecDevice, Settings.RecDevice);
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
  const std::string play = ChosenDeviceName(true), rec = ChosenDeviceName(false), place = FView.Placement();
  (void)TQxPreferences::Update(TQxPreferences::Path(), [&](TQxPreferences& prefs) {
    prefs.PlayDeviceName = play;
    prefs.RecDeviceName = rec;
    if (!place.empty()) prefs.WindowPlace = place;
  });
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
    FFollowUps.Add(TFollowUp::PropsAfterClose);
    FFollowUps.Add(TFollowUp::ReloadEffect);
    FFollowUps.Add(TFollowUp::StopAgain);
    VstClose();
  } else {
    PropertiesOK();
  }
}

void TQxSession::PropertiesOK() {
  if (Playing()) {
    FFollowUps.Add(TFollowUp::ResumePlay);
    FFollowUps.Add(TFollowUp::ApplyProps);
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
  if (FFollowUps.Take(TFollowUp::ResumePlay)) {
    Play();
  }
}

}  // namespace qx
