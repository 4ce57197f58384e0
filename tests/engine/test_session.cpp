// The session's states and transitions with a real engine in render mode and real plug-ins
// (editors in Xlib windows under Xvfb). Each row starts from a fresh session, sets up a
// state, runs an action and checks the state it ends in, what the person was told and what
// the engine was left doing. Timed follow-ups (the reload 400 ms after a Stop, the property
// steps) are queued by the test's view and run when the row says so.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>

#include "SuiteServer.h"
#include "TQxPreferences.h"
#include "TQxPropFile.h"
#include "TQxSession.h"
#include "TSLMainLoop.h"
#include "TestHelpers.h"
#include "WavFile.h"
#include "XlibWindows.h"

// X11 names "None" as a macro; the session's states use the word.
#undef None

using namespace qx;
using namespace qx::testing;
using T = TQxSession::TTransport;
using R = TQxSession::TRecording;
using E = TQxSession::TEffect;

namespace {

struct RecordingView : IQxSessionView {
  std::vector<std::string> messages, questions;
  std::deque<std::pair<int, std::function<void()>>> deferred;
  bool answerOK = false;
  int ended = 0, effectViews = 0;
  void ShowEffectView() override { ++effectViews; }
  void Message(const std::string& text) override { messages.push_back(text); }
  bool AskOK(const std::string& text) override {
    questions.push_back(text);
    return answerOK;
  }
  void Changed() override {}
  void SetBusyCursor(bool) override {}
  void Defer(int ms, std::function<void()> step) override {
    deferred.emplace_back(ms, std::move(step));
  }
  void EndProcess() override { ++ended; }
  // The queued steps in order, with those they queue in turn, each as an event handler.
  void RunDeferred() {
    while (!deferred.empty()) {
      auto step = std::move(deferred.front().second);
      deferred.pop_front();
      try {
        step();
      } catch (const TQxAbandon&) {
      }
    }
  }
};

struct Rig {
  TSLMainLoop loop;
  RecordingView view;
  TQxSession session{view, true};
  const TempDir& files;
  explicit Rig(const TempDir& f) : files(f) {
    session.PlayDevices = {{"null", "Null output"}};
    session.RecDevices = {{"null.monitor", "Monitor of Null output"}};
    session.Settings.PlayDevice = session.Settings.RecDevice = 0;
  }
  std::string Tone() const { return files / "tone.wav"; }
  void Open(const std::string& path) { session.OpenAudio(path); }
  void Effect(const std::string& path) {
    session.OpenEffect(path);
    ASSERT_EQ(session.Effect(), E::Loaded) << (view.messages.empty() ? "" : view.messages.back());
  }
};

struct Row {
  const char* name;
  std::function<void(Rig&)> given;
  std::function<void(Rig&)> action;
  T transport;
  R recording;
  E effect;
  std::vector<std::string> messages;  // shown by the action, in order
  std::function<void(Rig&)> check;    // what else the action left behind
};

class SessionTest : public SuiteServer<Xvfb> {
 protected:
  static inline TempDir* files = nullptr;
  static void SetUpTestSuite() {
    SuiteServer<Xvfb>::SetUpTestSuite();
    files = new TempDir;
    for (auto [name, seconds] :
         {std::pair{"tone.wav", "3"}, std::pair{"other.wav", "3"}, std::pair{"short.wav", "1"}}) {
      ASSERT_EQ(Shell("sox -n -r 44100 -c 2 -b 16 '" + *files / name + "' synth " + seconds +
                      " sine 440"),
                0);
    }
  }
  static void TearDownTestSuite() {
    delete files;
    files = nullptr;
    SuiteServer<Xvfb>::TearDownTestSuite();
  }
  void SetUp() override {
    QX_REQUIRE(server->Ok(), "Xvfb could not be started");
    setenv("XDG_CONFIG_HOME", config.path.c_str(), 1);
    std::filesystem::create_directories(TQxPropFile::Folder());
  }
  TempDir config;
};

const std::string kGain = std::string(QX_PLUGIN_DIR) + "/qxgain.so";

}  // namespace

TEST_F(SessionTest, StatesAndTransitions) {
  XlibWindowFactory windows;
  ASSERT_TRUE(windows.Ok());
  TempDir bundles;
  const std::string gain3 = TestBundle(bundles, "qx3split");
  const auto open = [](Rig& r) { r.Open(r.Tone()); };
  const auto playing = [](Rig& r) {
    r.Open(r.Tone());
    r.session.Play();
  };
  const Row rows[] = {
      {"play without a file runs the clock only",
       nullptr,
       [](Rig& r) { r.session.Play(); },
       T::Playing,
       R::Idle,
       E::None,
       {},
       [](Rig& r) { EXPECT_FALSE(r.session.SourceRunning()); }},
      {"play, pause and play again resume the file",
       open,
       [](Rig& r) {
         r.session.Play();
         r.session.Pause();
         EXPECT_EQ(r.session.Transport(), T::Paused);
         EXPECT_FALSE(r.session.SourceRunning());
         r.session.Play();
       },
       T::Playing,
       R::Idle,
       E::None,
       {},
       [](Rig& r) {
         EXPECT_TRUE(r.session.SourceRunning());
         EXPECT_EQ(r.session.Engine.ALDSAudioPlayer.FileName(), r.Tone());
       }},
      {"stop resets the time and the position",
       playing,
       [](Rig& r) { r.session.Stop(); },
       T::Stopped,
       R::Idle,
       E::None,
       {},
       [](Rig& r) {
         EXPECT_EQ(r.session.TimeText(), "00:00:00:0");
         EXPECT_EQ(r.session.Position(), 0);
         EXPECT_TRUE(r.session.AudioLoaded()) << "the file stays loaded";
       }},
      {"a file opened while playing stops the transport and waits until then",
       playing,
       [](Rig& r) { r.Open(r.files / "other.wav"); },
       T::Stopped,
       R::Idle,
       E::None,
       {},
       [](Rig& r) {
         EXPECT_EQ(r.session.AudioFile(), r.files / "other.wav");
         EXPECT_EQ(r.session.Length(), 3 * 44100) << "the slider's range is known before Play";
       }},
      {"a file under 50000 samples is refused",
       nullptr,
       [](Rig& r) { r.Open(r.files / "short.wav"); },
       T::Stopped,
       R::Idle,
       E::None,
       {"Audio file is too short"},
       [](Rig& r) {
         EXPECT_FALSE(r.session.AudioLoaded());
         EXPECT_EQ(r.session.AudioFile(), "");
       }},
      {"the played file chosen for recording is refused at Play",
       open,
       [](Rig& r) {
         r.session.ArmRecording(r.Tone());
         EXPECT_EQ(r.session.Recording(), R::Armed);
         r.session.Play();
       },
       T::Stopped,
       R::Idle,
       E::None,
       {TQxSession::kRecordIsPlayed},
       [](Rig& r) { EXPECT_EQ(r.session.Engine.ALWaveLogger.FileName(), ""); }},
      {"the played file chosen while playing gives the capture its WAV format back",
       [](Rig& r) {
         r.session.Settings.RecordOgg = true;
         r.session.Settings.SampleRateIndex = 2;  // 48000 Hz
         r.session.Settings.BitsIndex = 2;        // 24 bits
         r.Open(r.Tone());
         r.session.Play();
       },
       [](Rig& r) { r.session.ArmRecording(r.Tone()); },
       T::Playing,
       R::Idle,
       E::None,
       {TQxSession::kRecordIsPlayed},
       [](Rig& r) {
         EXPECT_EQ(r.session.Engine.ALAudioIn.SampleRate(), 48000u);
         EXPECT_EQ(r.session.Engine.ALAudioIn.Bits(), 24);
       }},
      {"a record file that cannot be made is told before anything is captured", nullptr,
       [](Rig& r) { r.session.ArmRecording("/nonexistent-folder/take"); }, T::Stopped, R::Idle, E::None,
       {"Can't create the record file /nonexistent-folder/take.wav: No such file or directory"},
       [](Rig& r) { EXPECT_EQ(r.session.RecordFile(), ""); }},
      {"stop with an effect closes it; 400 ms later it stops and loads it into a fresh slot",
       [&](Rig& r) {
         r.Effect(kGain);
         playing(r);
       },
       [](Rig& r) {
         r.session.Stop();  // abandoned after closing the effect
         ADD_FAILURE() << "Stop went on";
       },
       T::Playing,
       R::Idle,
       E::None,
       {},
       [](Rig& r) {
         EXPECT_EQ(r.session.Engine.Effect(), nullptr);
         EXPECT_FALSE(r.session.Engine.ALAudioMixer.OutputPin().IsConnected())
             << "nothing dry until the reload";
         ASSERT_EQ(r.view.deferred.size(), 1u);
         EXPECT_EQ(r.view.deferred.front().first, 400);
         r.view.RunDeferred();
         EXPECT_EQ(r.session.Transport(), T::Stopped);
         EXPECT_EQ(r.session.Effect(), E::Loaded);
         EXPECT_EQ(r.session.EffectLabel(), "VST2_2 qxgain.so");
         EXPECT_EQ(r.session.Engine.Effect(), r.session.CurrentEffect());
       }},
      {"pause is refused while a VST 3 effect runs",
       [&](Rig& r) {
         r.Effect(gain3);
         playing(r);
       },
       [](Rig& r) { r.session.Pause(); },
       T::Playing,
       R::Idle,
       E::Loaded,
       {"VST 3 effect plugin in progress."},
       nullptr},
      {"closing the effect while playing goes on dry (in process: its slot is retired)",
       [&](Rig& r) {
         r.session.EffectsInOwnProcess = false;
         r.Effect(kGain);
         playing(r);
       },
       [](Rig& r) { r.session.CloseEffect(); },
       T::Playing,
       R::Idle,
       E::None,
       {},
       [](Rig& r) {
         EXPECT_TRUE(r.view.deferred.empty()) << "no stop follows";
         EXPECT_TRUE(r.session.Engine.ALAudioMixer.OutputPin().IsConnected())
             << "the mixer feeds the equaliser";
         EXPECT_EQ(r.session.NextSlot("VST 2"), 2) << "the slot is retired";
       }},
      {"a missing plug-in file",
       nullptr,
       [](Rig& r) { r.session.OpenEffect("/nowhere/fx.so"); },
       T::Stopped,
       R::Idle,
       E::None,
       {"VST plugin file not exists!"},
       nullptr},
      {"a refused plug-in says why and keeps its slot free",
       nullptr,
       [](Rig& r) {
         r.session.OpenEffect(std::string(QX_PLUGIN_DIR) + "/qx3noview.so");
         ASSERT_EQ(r.view.messages.size(), 1u);
         EXPECT_EQ(r.view.messages[0], std::string("Invalid VST2 effect plugin!\n") + QX_PLUGIN_DIR +
                                           "/qx3noview.so is not a VST 2 plug-in: it exports neither main nor VSTPluginMain.");
         r.view.messages.clear();
       },
       T::Stopped,
       R::Idle,
       E::None,
       {},
       [](Rig& r) {
         EXPECT_EQ(r.session.NextSlot("VST 2"), 1);
         EXPECT_EQ(r.session.Engine.Effect(), nullptr);
       }},
      {"an effect without an editor is taken, its parameters as its view",
       nullptr,
       [](Rig& r) { r.session.OpenEffect(std::string(QX_PLUGIN_DIR) + "/qxchunks.so"); },
       T::Stopped,
       R::Idle,
       E::Loaded,
       {},
       [](Rig& r) {
         EXPECT_EQ(r.view.effectViews, 1);
         EXPECT_FALSE(r.session.EffectHasEditor());
         r.session.ShowEditor();
         EXPECT_EQ(r.view.effectViews, 2) << "Editor shows the parameters of an effect without one";
       }},
      {"new properties while stopped are applied step by step and saved",
       nullptr,
       [](Rig& r) {
         TQxSettings chosen = r.session.Settings;
         chosen.BufferIndex = 2;
         r.session.NewProperties(chosen);
         EXPECT_TRUE(r.session.ApplyingProperties());
         EXPECT_EQ(r.session.Settings.BufferIndex, 1) << "nothing applied before the steps run";
         r.view.RunDeferred();
       },
       T::Stopped,
       R::Idle,
       E::None,
       {},
       [](Rig& r) {
         EXPECT_FALSE(r.session.ApplyingProperties());
         EXPECT_FALSE(r.session.Busy());
         EXPECT_EQ(r.session.Engine.ALAudioIn.BufferSize(), 2048u);
         bool valid = false;
         EXPECT_EQ(TQxSettings::Load(TQxSettings::Path(), valid).BufferIndex, 2);
         EXPECT_TRUE(valid);
       }},
      {"new properties with an effect close it and load it again once applied",
       [](Rig& r) { r.Effect(kGain); },
       [](Rig& r) {
         TQxSettings chosen = r.session.Settings;
         chosen.SampleRateIndex = 2;
         r.session.NewProperties(chosen);
         EXPECT_EQ(r.session.Effect(), E::None);
         r.view.RunDeferred();
       },
       T::Stopped,
       R::Idle,
       E::Loaded,
       {},
       [](Rig& r) {
         EXPECT_EQ(r.session.EffectLabel(), "VST2_2 qxgain.so");
         EXPECT_EQ(r.session.Engine.ALAudioIn.SampleRate(), 48000u);
       }},
      {"new properties while playing stop, apply and play again",
       playing,
       [](Rig& r) {
         TQxSettings chosen = r.session.Settings;
         chosen.BitsIndex = 3;
         r.session.NewProperties(chosen);
         EXPECT_EQ(r.session.Transport(), T::Stopped);
         r.view.RunDeferred();
       },
       T::Playing,
       R::Idle,
       E::None,
       {},
       [](Rig& r) { EXPECT_EQ(r.session.Engine.ALAudioIn.Bits(), 32); }},
      {"closing writes the settings and ends the process",
       playing,
       [](Rig& r) { r.session.BeforeClose(); },
       T::Stopped,
       R::Idle,
       E::None,
       {},
       [](Rig& r) {
         EXPECT_EQ(r.view.ended, 1);
         EXPECT_TRUE(std::filesystem::exists(TQxSettings::Path()));
       }},
      {"closing while busy asks first; Cancel keeps the program",
       [](Rig& r) { r.session.SetBusy(true); },
       [](Rig& r) { r.session.BeforeClose(); },
       T::Stopped,
       R::Idle,
       E::None,
       {},
       [](Rig& r) {
         EXPECT_EQ(r.view.ended, 0);
         ASSERT_EQ(r.view.questions.size(), 1u);
         EXPECT_EQ(r.view.questions[0],
                   "Quillmox is busy. Do you want to stop the program and close Quillmox now?");
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(TQxSettings::Path());
    Rig rig(*files);
    if (row.given) row.given(rig);
    ASSERT_TRUE(rig.view.messages.empty()) << rig.view.messages.front();
    try {
      row.action(rig);
    } catch (const TQxAbandon&) {
    }
    EXPECT_EQ(rig.session.Transport(), row.transport);
    EXPECT_EQ(rig.session.Recording(), row.recording);
    EXPECT_EQ(rig.session.Effect(), row.effect);
    EXPECT_EQ(rig.view.messages, row.messages);
    if (row.check) row.check(rig);
  }
}

TEST(Settings, FieldsOutOfRangeTakeTheirDefaultsAndARoundTripKeepsEveryField) {
  TempDir dir;
  const std::string path = dir / "Quillmox110Properties";
  TQxSettings s;
  s.SampleRateIndex = 4;
  s.BitsIndex = 3;
  s.BufferIndex = 0;
  s.PlayDevice = 2;
  s.RecDevice = -1;
  s.RecordOgg = true;
  s.Style = 5;
  s.Maximized = true;
  s.PlayVolume = 0;
  s.RecVolume = 10000;
  ASSERT_TRUE(s.Save(path));
  bool valid = false;
  const TQxSettings back = TQxSettings::Load(path, valid);
  EXPECT_TRUE(valid);
  EXPECT_EQ(back.SampleRate(), 192000);
  EXPECT_EQ(back.Bits(), 32);
  EXPECT_EQ(back.BufferSize(), 512);
  EXPECT_EQ(back.PlayDevice, 2);
  EXPECT_EQ(back.RecDevice, -1);
  EXPECT_TRUE(back.RecordOgg);
  EXPECT_EQ(back.Style, 5);
  EXPECT_TRUE(back.Maximized);
  EXPECT_EQ(back.PlayVolume, 0);
  EXPECT_EQ(back.RecVolume, 10000);

  // A valid file whose numbers lie outside their lists: each such field is its default.
  auto lines = TQxPropFile::Defaults();
  lines[TQxPropFile::kSampleRate] = "7";
  lines[TQxPropFile::kBits] = "-1";
  lines[TQxPropFile::kStyle] = "6";
  lines[TQxPropFile::kPlayVolume] = "10001";
  ASSERT_TRUE(TQxPropFile::Save(path, lines));
  const TQxSettings clamped = TQxSettings::Load(path, valid);
  EXPECT_TRUE(valid);
  EXPECT_EQ(clamped.SampleRate(), 44100);
  EXPECT_EQ(clamped.Bits(), 16);
  EXPECT_EQ(clamped.Style, 0);
  EXPECT_EQ(clamped.PlayVolume, 2000);
}

// The preferences file beside the settings: the hosting choice survives a save and load, the
// settings file keeps its 30 lines, and lines that are not ours or malformed are skipped.
TEST_F(SessionTest, TheHostingChoiceIsKeptInAPreferencesFileOfItsOwn) {
  TSLMainLoop loop;
  RecordingView view;
  {
    TQxSession s(view, true);
    EXPECT_TRUE(s.EffectsInOwnProcess) << "effects run in their own process by default";
    s.SetEffectsInOwnProcess(false);
    s.SaveSettings();
  }
  std::vector<std::string> lines;
  ASSERT_TRUE(TQxPropFile::Load(TQxPropFile::Path(), lines));
  EXPECT_EQ(lines.size(), TQxPropFile::kLines);
  {
    TQxSession s(view, true);
    s.PlayDevices = {{"null", "Null output"}};
    s.RecDevices = {{"null.monitor", "Monitor of Null output"}};
    s.LoadSettings();
    EXPECT_FALSE(s.EffectsInOwnProcess);
  }
  for (const char* text : {"EffectsInOwnProcess=2\nnoise\n", "Other=1\r\nEffectsInOwnProcess=1\r\n", ""}) {
    std::ofstream(TQxPreferences::Path()) << text;
    EXPECT_TRUE(TQxPreferences::Load(TQxPreferences::Path()).EffectsInOwnProcess) << text;
  }
  // The recent lists: newest first, each path once, at most ten, and a path that cannot be
  // kept on a line is left out rather than breaking the file.
  TQxPreferences prefs;
  for (int i = 0; i < 12; ++i) TQxPreferences::Remember(prefs.RecentAudioFiles, "/music/" + std::to_string(i) + ".wav");
  TQxPreferences::Remember(prefs.RecentAudioFiles, "/music/5.wav");
  TQxPreferences::Remember(prefs.RecentAudioFiles, "/music/odd\nname.wav");
  TQxPreferences::Remember(prefs.RecentEffects, "/usr/lib/vst3/Some Effect.vst3");
  ASSERT_EQ(prefs.Save(TQxPreferences::Path()), "");
  const TQxPreferences back = TQxPreferences::Load(TQxPreferences::Path());
  ASSERT_EQ(back.RecentAudioFiles.size(), TQxPreferences::kRecentCount);
  EXPECT_EQ(back.RecentAudioFiles[0], "/music/5.wav");
  EXPECT_EQ(back.RecentAudioFiles[1], "/music/11.wav");
  EXPECT_EQ(back.RecentAudioFiles.back(), "/music/2.wav");
  EXPECT_EQ(back.RecentEffects, std::vector<std::string>{"/usr/lib/vst3/Some Effect.vst3"});
  // An effect kept with the identifier of one of its file's effects comes back with it; a path
  // kept alone (as every list before held them) is the file's first effect.
  const TPluginRef kept{"VST 3", "/usr/lib/vst3/Two.vst3", "{51786D78-0011-0012-0013-001400150016}"};
  TQxPreferences::Remember(prefs.RecentEffects, kept.Text());
  ASSERT_EQ(prefs.Save(TQxPreferences::Path()), "");
  const auto refs = TQxPreferences::Load(TQxPreferences::Path()).RecentEffects;
  ASSERT_EQ(refs.size(), 2u);
  const TPluginRef again = TPluginRef::Parse(refs[0]), old = TPluginRef::Parse(refs[1]);
  EXPECT_EQ(std::tie(again.format, again.path, again.id), std::tie(kept.format, kept.path, kept.id));
  EXPECT_EQ(std::tie(old.format, old.path, old.id),
            std::make_tuple(std::string("VST 3"), std::string("/usr/lib/vst3/Some Effect.vst3"), std::string()));
  // The devices by name, the window's place and the person's plug-in folders come back.
  TQxPreferences more;
  more.PlayDeviceName = "alsa_output.pci";
  more.RecDeviceName = "alsa_input.usb";
  more.WindowPlace = "10,20,950,480";
  more.PluginFolders = {"/opt/fx", "/home/me/my plug-ins"};
  ASSERT_EQ(more.Save(TQxPreferences::Path()), "");
  const TQxPreferences read = TQxPreferences::Load(TQxPreferences::Path());
  EXPECT_EQ(std::tie(read.PlayDeviceName, read.RecDeviceName, read.WindowPlace, read.PluginFolders),
            std::tie(more.PlayDeviceName, more.RecDeviceName, more.WindowPlace, more.PluginFolders));
  // What a command run in another folder opened is kept with its whole path.
  {
    TQxSession s(view, true);
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(files->path);
    s.RememberRecent(false, "sub/../tone.wav");
    s.RememberRecent(true, TPluginRef{"VST 2", "fx/gain.so", ""}.Text());
    std::filesystem::current_path(cwd);
    const TQxPreferences recent = TQxPreferences::Load(TQxPreferences::Path());
    EXPECT_EQ(recent.RecentAudioFiles.at(0), (files->path / "tone.wav").string());
    EXPECT_EQ(TPluginRef::Parse(recent.RecentEffects.at(0)).path, (files->path / "fx/gain.so").string());
  }
}

// Several programs at once update the preferences, one of them killed in the middle: nobody's
// change is lost and the file is never seen half-written. A file too large to be preferences
// is not read, and the reason said.
TEST_F(SessionTest, PreferencesUpdatedByManyProcessesAtOnceLoseNothing) {
  const std::string path = TQxPreferences::Path();
  std::filesystem::remove(path);
  ASSERT_EQ(TQxPreferences::Update(path, [](TQxPreferences& p) { p.EffectsInOwnProcess = false; }), "");
  // One child updates the file over and over until it is killed; meanwhile, round after round,
  // a crowd of others each remember a file of their own, all let go at the same moment.
  const pid_t busy = fork();
  ASSERT_GE(busy, 0);
  if (busy == 0) {
    for (;;) (void)TQxPreferences::Update(path, [](TQxPreferences& p) { TQxPreferences::Remember(p.RecentEffects, "/fx/busy.so"); });
  }
  constexpr int kRounds = 4, kChildren = 8;
  for (int round = 0; round < kRounds; ++round) {
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> children;
    for (int c = 0; c < kChildren; ++c) {
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        char start = 0;
        close(go[1]);
        (void)!read(go[0], &start, 1);
        const bool whole = !TQxPreferences::Load(path).EffectsInOwnProcess;
        const std::string why = TQxPreferences::Update(path, [&](TQxPreferences& p) {
          TQxPreferences::Remember(p.RecentAudioFiles, "/music/" + std::to_string(c) + ".wav");
        });
        _exit(whole && why.empty() ? 0 : 1);
      }
      children.push_back(pid);
    }
    close(go[0]);
    close(go[1]);  // lets them all go
    for (const pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a child read a half-written file or could not write";
    }
    const TQxPreferences back = TQxPreferences::Load(path);
    EXPECT_FALSE(back.EffectsInOwnProcess);
    for (int c = 0; c < kChildren; ++c) {
      const std::string file = "/music/" + std::to_string(c) + ".wav";
      EXPECT_NE(std::find(back.RecentAudioFiles.begin(), back.RecentAudioFiles.end(), file), back.RecentAudioFiles.end())
          << file << " in round " << round;
    }
    (void)TQxPreferences::Update(path, [](TQxPreferences& p) { p.RecentAudioFiles.clear(); });
  }
  kill(busy, SIGKILL);
  waitpid(busy, nullptr, 0);
  EXPECT_FALSE(TQxPreferences::Load(path).EffectsInOwnProcess) << "the file is whole after a kill in the middle";
  std::filesystem::remove(path);
  std::filesystem::create_symlink("/dev/zero", path);
  std::string why;
  EXPECT_TRUE(TQxPreferences::Load(path, &why).EffectsInOwnProcess);
  EXPECT_NE(why.find("were not read (not a regular file)"), std::string::npos) << why;
  std::filesystem::remove(path);
}

// The command line renders through the session's own action: the session's render of a file
// (WAV and Ogg in and out, with an effect in this process and in its own) is what the command
// writes, sample for sample (Ogg streams differ only in their random serial numbers, so they are
// compared decoded).
TEST_F(SessionTest, TheSessionRendersWhatTheCommandLineWrites) {
  TempDir dir;
  ASSERT_EQ(Shell("sox -n -r 48000 -c 2 -b 24 '" + dir / "in.wav" + "' synth 2 sine 440 sine 660 vol 0.5"), 0);
  ASSERT_EQ(Shell("sox '" + dir / "in.wav" + "' '" + dir / "in.ogg" + "'"), 0);
  const auto pcm = [&](const std::string& file) {
    if (file.size() < 4 || file.substr(file.size() - 4) != ".ogg") return ReadFile(file);
    Shell("oggdec -Q -o '" + file + ".wav' '" + file + "'");
    return ReadFile(file + ".wav");
  };
  for (const char* input : {"in.wav", "in.ogg"}) {
    for (const bool own : {true, false}) {
      for (const char* ext : {".wav", ".ogg"}) {
        SCOPED_TRACE(std::string(input) + (own ? " own process " : " in process ") + ext);
        const std::string ours = dir / (std::string("session") + ext), cli = dir / (std::string("cli") + ext);
        {
          TSLMainLoop loop;
          RecordingView view;
          TQxSession s(view, true);
          s.EffectsInOwnProcess = own;
          std::string why;
          uint16_t channels = 0;
          ASSERT_TRUE(s.OpenForRender(dir / input, 0, false, why, channels)) << why;
          ASSERT_TRUE(s.LoadEffect(kGain, why)) << why;
          const auto outcome = s.Render(ours, "", true, {});
          ASSERT_EQ(outcome.end, TQxSession::TJobOutcome::TEnd::Done) << outcome.text;
          EXPECT_TRUE(std::isfinite(outcome.loudnessOut));
          EXPECT_TRUE(view.messages.empty()) << view.messages.front();
        }
        ASSERT_EQ(Shell(std::string(QX_BIN_DIR) + "/quillmox-render " + (own ? "" : "--in-process ") + "--effect '" +
                        kGain + "' '" + dir / input + "' -o '" + cli + "'"),
                  0);
        const auto a = pcm(ours), b = pcm(cli);
        ASSERT_GT(a.size(), 48000u);
        EXPECT_TRUE(a == b) << "the session's render and the command's differ";
      }
    }
  }
}
