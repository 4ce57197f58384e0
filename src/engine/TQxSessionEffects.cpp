// The session's effect slots: loading into a slot of its format or into an effect process,
// the editor, the settings kept across a reload, A/B, and an effect that fails while in use.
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
#include "TEffectHosts.h"
#include "TQxPreferences.h"

namespace qx {

namespace fs = std::filesystem;

namespace {

std::string FileNameOnly(const std::string& path) { return fs::path(path).filename().string(); }

}  // namespace

void TQxSession::KeepEffectSettings(TALVSTBasicHost& host) {
  DropKeptSettings();
  FKeptMatchDb = host.AB().MatchToKeep();  // the reload's B starts matched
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
  } else if (!host.Faulting()) {  // a fault is told on its own, once
    FView.Message("The settings of the effect could not be kept for its reload: " + error);
  }
}

void TQxSession::RestoreEffectSettings(TALVSTBasicHost& host, const std::string& path) {
  if (FKeptSettings.empty() || FKeptSettingsFor != path) return DropKeptSettings();
  std::string error;
  if (!host.LoadPresetFile(FKeptSettings, error)) {
    FView.Message("The settings of the effect could not be given back after its reload: " + error);
  } else {
    host.AB().StartFromMatch(FKeptMatchDb);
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
  FKeptMatchDb = 0;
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
  // Kept whole: a path relative to where the command line ran means nothing to the window.
  std::error_code ec;
  std::string kept = path;
  if (effect) {
    TPluginRef ref = TPluginRef::Parse(path);
    const fs::path absolute = fs::absolute(ref.path, ec);
    if (!ec) ref.path = absolute.lexically_normal().string();
    kept = ref.Text();
  } else if (const fs::path absolute = fs::absolute(path, ec); !ec) {
    kept = absolute.lexically_normal().string();
  }
  (void)TQxPreferences::Update(TQxPreferences::Path(), [&](TQxPreferences& prefs) {
    TQxPreferences::Remember(effect ? prefs.RecentEffects : prefs.RecentAudioFiles, kept);
  });
}

void TQxSession::SetEffectsInOwnProcess(bool own) {
  QX_UI_THREAD();
  EffectsInOwnProcess = own;
  const std::string why = TQxPreferences::Update(TQxPreferences::Path(),
                                                 [&](TQxPreferences& prefs) { prefs.EffectsInOwnProcess = own; });
  if (!why.empty()) FView.Message("The choice was not saved for the next start: " + why);
}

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
  FProxy->SetLoadDeadline(LoadTimeout);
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
  FFollowUps.Take(TFollowUp::ReloadEffect);
  DropKeptSettings();
  if (FOwnProcess) FEndedProxy = std::move(FProxy);
  ++FEffectFaults;
  FLastEffectFault = "The effect \"" + name + "\" stopped: " + how +
                     (Engine.RenderMode() ? ". It was taken out; the render ends where it stopped."
                      : Playing()         ? ". It was taken out; playback goes on without it."
                                          : ". It was taken out.");
  FView.Changed();
  FView.Message(FLastEffectFault);
}

std::string TQxSession::EffectTitle() const {
  if (FEffect != TEffect::Loaded) return {};
  const std::string name = FEffectName.empty() ? FileNameOnly(FEffectPath) : FEffectName;
  return name + " (" + FFormat->name + (FEffectMono ? ", mono, both channels)" : ")");
}

void TQxSession::OpenEffect(const std::string& name, const std::string& pluginId) {
  QX_UI_THREAD();
  const TPluginRef ref = ResolvePlugin(name, pluginId);
  FEffectPath = ref.path;
  FEffectId = ref.id;
  FNonFiniteTold = false;
  FFreshEffect = true;  // opened by the person: it starts from its own defaults
  FEditorWanted = true;
  DropKeptSettings();
  if (FTransport != TTransport::Stopped) {
    FFollowUps.Add(TFollowUp::ReloadEffect);
    Stop();
    return;
  }
  if (FEffect == TEffect::Loaded) {
    VstClose();
    Pause(200);
  }
  VstShow();
}

void TQxSession::ShowEditor() {
  QX_UI_THREAD();
  TALVSTBasicHost* host = CurrentEffect();
  if (FEffect != TEffect::Loaded || !host) return;
  FEditorWanted = true;
  if (!host->Editor().Available()) {
    FView.ShowEffectView();
  } else if (!host->Editor().Visible() && !host->Editor().Show()) {
    FView.Message("The plug-in's editor could not be shown.");
  }
  FView.Changed();
}

bool TQxSession::EffectHasEditor() const {
  TALVSTBasicHost* host = CurrentEffect();
  return FEffect == TEffect::Loaded && host && host->Editor().Available();
}

void TQxSession::CloseEffect() {
  QX_UI_THREAD();
  FFollowUps.Take(TFollowUp::ReloadEffect);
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
    FFollowUps.Take(TFollowUp::ReloadEffect);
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

bool TQxSession::LoadEffect(const std::string& name, std::string& reason, const std::string& pluginId) {
  QX_UI_THREAD();
  const TPluginRef ref = ResolvePlugin(name, pluginId);
  const std::string& path = ref.path;
  // A URI that no installed bundle declares is no file either: said as what it is.
  std::error_code ec;
  if ((name.find("://") != std::string::npos || name.rfind("urn:", 0) == 0) && ref.format != "LV2" &&
      !std::filesystem::exists(name, ec)) {
    reason = "no plug-in with the URI " + name + " is installed";
    return false;
  }
  FEffectPath = path;
  FEffectId = ref.id;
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
  host.Editor().OnUserClosed = [this] {
    FEditorWanted = false;
    FView.Changed();
  };
  host.SetEnabled(true);
  host.SetRealTime(!Engine.RenderMode());
  host.SetPluginId(FEffectId);
  host.SetStreamRate(Engine.ALAudioMixer.AudioFormat().SampleRate());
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
  } else if (!withEditor || !FEditorWanted) {
    ok = true;
  } else if (!host.Editor().Available()) {
    ok = true;  // its parameters are its view
    FView.ShowEffectView();
  } else if (!(ok = host.Editor().Show()) && reason.empty()) {
    reason = "The plug-in's editor could not be shown.";
  }
  // Later failures (while processing) are the host's to survive; nothing shows them.
  host.OnError = [](TSLComponent*, const std::string&, uint32_t, bool& handled) { handled = true; };
  return ok;
}

// An effect taken out while it is heard goes as Bypass does, with a crossfade to its input:
// switching the paths at once would step from its output to the input (a click).
void TQxSession::FadeOutEffect() {
  TALVSTBasicHost* host = CurrentEffect();
  if (!host || !Playing() || Engine.Effect() != host || host->Faulting()) return;
  host->AB().SetBypassed(true);
  for (int waited = 0; waited < 300 && host->AB().HeardDryShare() < 1.0 && !host->Faulting(); waited += 10) {
    Pause(10);
  }
}

// In this process a plug-in whose processing does not come back holds the mixer's thread, and
// every step that takes an effect out waits for that thread. It is waited for a bounded time
// (as an effect process is), then given up on: the mixer gets a fresh thread, the host is cut
// out without a call into it, and the person is told as after a crash. True when it was.
bool TQxSession::GiveUpStuckEffect() {
  if (FOwnProcess || FEffect != TEffect::Loaded) return false;
  TALVSTBasicHost* host = CurrentEffect();
  if (!host) return false;
  while (host->InPluginFor().count() > 0 && host->InPluginFor() < kStuckLimit) Pause(20);
  if (host->InPluginFor() < kStuckLimit) return false;
  // The player stops where it is (not racing to the file's end once the mixer lets go of it).
  Engine.ALDSAudioPlayer.RequestStop();
  Engine.AbandonEffect();
  auto& slot = Slots().hosts.at(static_cast<size_t>(Slots().next - 2));
  host->GiveUp("it did not answer for " + std::to_string(kStuckLimit.count() / 1000) + " seconds");
  // A thread may still be in it: it is neither closed nor destroyed, and stays reachable for
  // the rest of the process (which ends with it).
  static auto* givenUp = new std::vector<std::unique_ptr<TALVSTBasicHost>>;
  givenUp->push_back(std::move(slot));
  return true;
}

void TQxSession::VstClose() {
  if (FEffect != TEffect::Loaded || FClosingEffect) return;
  if (GiveUpStuckEffect()) {
    // The stream went with the mixer's old thread: the transport stops too.
    FFollowUps.Take(TFollowUp::StopAgain);
    Stop();
    return;
  }
  FClosingEffect = true;
  const int n = Slots().next - 1;
  if (FFollowUps.Due(TFollowUp::ReloadEffect) && !FFreshEffect) {
    if (TALVSTBasicHost* host = CurrentEffect()) KeepEffectSettings(*host);
  }
  if (FOwnProcess) {
    if (FProxy) FProxy->Editor().Hide();
  } else {
    Slot(n)->Editor().Hide();
  }
  // With a reload due (a Stop) the players stopped already and nothing but silence would fade.
  if (!FFollowUps.Due(TFollowUp::ReloadEffect)) FadeOutEffect();
  // With a reload due the mixer stays apart from the equaliser until the next host is in
  // (or a failed load joins them): nothing is heard dry in between.
  if (FFollowUps.Due(TFollowUp::ReloadEffect)) {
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
  if (FFollowUps.Due(TFollowUp::StopAgain)) FView.Defer(400, [this] { AfterEffectClose(); });
}

// About 400 ms after an effect was closed as part of a Stop (or of new properties), the
// interrupted action goes on.
void TQxSession::AfterEffectClose() {
  FFollowUps.Take(TFollowUp::StopAgain);
  if (FFollowUps.Take(TFollowUp::PropsAfterClose)) {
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

}  // namespace qx
