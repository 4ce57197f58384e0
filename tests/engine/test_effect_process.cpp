// Effects in their own process: faults of a plug-in cost the effect, never the command, the
// session or a recording; the program checks what the effect process sends; real plug-ins
// sound and show their editors as they do in process.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "FaultEnv.h"
#include "HostRig.h"
#include "TALVST3Host.h"
#include "TALVST3Parameters.h"
#include "TALVSTHost.h"
#include "PulseServer.h"
#include "TALEffectProxy.h"
#include "TQxSession.h"
#include "TSLMainLoop.h"
#include "TestHelpers.h"
#include "WavFile.h"
#include "XlibWindows.h"

#undef None  // X11's macro; the session's states use the word

using namespace qx;
using namespace qx::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using E = TQxSession::TEffect;

namespace {

const std::string kRender = std::string(QX_BIN_DIR) + "/quillmox-render";
const std::string kGain = std::string(QX_PLUGIN_DIR) + "/qxgain.so";
constexpr const char* kCrashed =
    "The effect \"Quillmox Test Gain\" stopped: it crashed (segmentation fault). It was taken out; "
    "playback goes on without it.";
constexpr const char* kHung =
    "The effect \"Quillmox Test Gain\" stopped: it stopped answering for 2 seconds and was ended. It "
    "was taken out; playback goes on without it.";

// The same said by the command, whose render ends there.
std::string InRender(std::string said) {
  return said.replace(said.find("playback goes on without it."), std::string::npos, "the render ends where it stopped.");
}

class EffectProcess : public ::testing::Test {
 protected:
  static inline PulseServer* pulse = nullptr;
  static inline Xvfb* display = nullptr;
  static inline TempDir* files = nullptr;
  static void SetUpTestSuite() {
    pulse = new PulseServer;
    display = new Xvfb;
    files = new TempDir;
    Shell("sox -n -r 44100 -c 2 -b 16 '" + *files / "tone.wav" + "' synth 8 sine 440 vol 0.5");
  }
  static void TearDownTestSuite() {
    delete files;
    delete display;
    delete pulse;
  }
  void SetUp() override {
    QX_REQUIRE(pulse->Ok(), "the private PulseAudio server did not start");
    QX_REQUIRE(display->Ok(), "Xvfb could not be started");
  }
};

TEST_F(EffectProcess, TheCommandSurvivesEachFaultKeepsWhatItRenderedAndLoadsTheEffectAgain) {
  struct Case {
    const char* fault;
    int rc;
    std::string says;
    long frames;  // in the output; -1: no output made
  };
  // The plug-in fails in its 21st block of 1024 frames. Rendering, blocks go to the effect
  // process 8192 frames at a time: the output keeps the plug-in's blocks before the failing
  // one, also those of the round trip it failed in.
  const long beforeFault = 20 * 1024;
  static_assert(20 * 1024 % TALEffectProxy::kRenderFrames != 0, "the fault falls within a round trip");
  const std::vector<Case> cases = {
      {"crash-process", 4, InRender(kCrashed), beforeFault},
      {"hang-process", 4, InRender(kHung), beforeFault},
      // Switching the effect on is part of setting it up, before rendering: a hang there is a
      // failed load.
      {"hang-dispatch", 1, "could not be loaded: The plug-in did not answer within 2 seconds; its process was ended.", -1},
      {"crash-open", 1, "could not be loaded: The plug-in's process ended: it crashed (segmentation fault).", -1},
      {"nan", 0, "samples that were not numbers (NaN or infinite), the first at ", 8 * 44100},
      {"", 0, "", 8 * 44100},  // and after all that, the same effect as it should be
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    const std::string out = *files / "out.wav";
    std::filesystem::remove(out);
    std::string said;
    {
      FaultEnv fault(c.fault);
      said = Capture(kRender + " --effect '" + kGain + "' '" + *files / "tone.wav" + "' -o '" + out +
                     "' 2>&1; echo \"rc=$?\"");
    }
    EXPECT_NE(said.find("rc=" + std::to_string(c.rc)), std::string::npos) << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    if (c.frames < 0) {
      EXPECT_FALSE(std::filesystem::exists(out));
      continue;
    }
    const WavFile w = ParseWav(out);
    ASSERT_TRUE(w.ok) << "the output is a whole WAV file";
    EXPECT_EQ(static_cast<long>(w.frames()), c.frames);
    if (std::string(c.fault) == "nan") {
      EXPECT_EQ(w.s16(30 * 1024, 0), 0) << "NaN from the plug-in is silence, not noise";
    } else if (w.frames() > 1000) {
      EXPECT_NE(w.s16(1000, 0), 0) << "the part before the fault is the effect's output";
    }
  }
  // An Ogg output cut short by the fault is still a whole stream, with its end page.
  FaultEnv fault("crash-process");
  const std::string ogg = *files / "out.ogg";
  const std::string said = Capture(kRender + " --effect '" + kGain + "' '" + *files / "tone.wav" + "' -o '" + ogg +
                                   "' 2>&1; echo \"rc=$?\"");
  EXPECT_NE(said.find("rc=4"), std::string::npos) << said;
  const std::string info = Capture("ogginfo '" + ogg + "' 2>&1");
  EXPECT_NE(info.find("ended"), std::string::npos) << info;
  EXPECT_EQ(info.find("EOS"), std::string::npos) << info;
  ASSERT_EQ(Shell("oggdec -Q -o '" + *files / "back.wav" + "' '" + ogg + "'"), 0);
  EXPECT_EQ(static_cast<long>(ParseWav(*files / "back.wav").frames()), beforeFault);
}

// A VST 3 effect that refuses to process stops the render as a crash would, in its own
// process and in this one alike: the plug-in's own reason, exit 4, and every block it
// processed before kept.
// A plug-in that refuses to process (a VST 3 process() answering kResultFalse) or throws while
// processing (VST 2) ends the render with its reason, in both hosting modes, keeping what it
// rendered before.
TEST_F(EffectProcess, AnEffectThatRefusesToProcessStopsTheRenderWithItsReason) {
  TempDir dir;
  struct Case {
    std::string effect;
    const char* fault;
    const char* reason;
    long block;  // frames of the host's blocks
  };
  const Case cases[] = {
      {TestBundle(dir, "qx3split", "Split"), "refuse-process", "it refused to process (Refused (kResultFalse))", 2048},
      {std::string(QX_PLUGIN_DIR) + "/qxthrow.so", "throw-process", "it threw an exception while processing", 1024},
  };
  for (const Case& c : cases) {
    for (const char* mode : {"", "--in-process"}) {
      SCOPED_TRACE(std::string(c.fault) + " " + mode);
      const std::string out = dir / "out.wav";
      std::filesystem::remove(out);
      std::string said;
      {
        FaultEnv fault(c.fault, 10);
        said = Capture(kRender + " " + mode + " --effect '" + c.effect + "' '" + *files / "tone.wav" + "' -o '" + out +
                       "' 2>&1; echo \"rc=$?\"");
      }
      EXPECT_NE(said.find("rc=4"), std::string::npos) << said;
      EXPECT_NE(said.find(std::string("stopped: ") + c.reason +
                          ". It was taken out; the render ends where it stopped."),
                std::string::npos)
          << said;
      const WavFile w = ParseWav(out);
      ASSERT_TRUE(w.ok) << said;
      EXPECT_EQ(static_cast<long>(w.frames()), 10 * c.block) << "the ten blocks before the fault";
    }
  }
}

// A request the plug-in fails (a value it does not read, a program or parameter it does not
// have, a damaged preset, a preset it cannot write) is refused with its reason, the same in its
// own process as in this one.
TEST_F(EffectProcess, AFailedRequestGivesItsReasonTheSameInBothModes) {
  TempDir dir;
  std::ofstream(dir / "bad.fxp") << "junk";
  struct Case {
    std::string args, said;
  };
  const Case cases[] = {
      {"--set Gain=abc", "--set Gain=abc: \"abc\" is not a value of \"Gain\""},
      {"--set Nope=1", "the effect has no parameter \"Nope\""},
      {"--program 99", "the effect has no program \"99\""},
      {"--preset '" + dir / "bad.fxp" + "'", "Preset file is damaged: its header is cut short."},
      {"--save-preset /nonexistent/x.fxp", "Can't create preset file /nonexistent/x.fxp. (No such file or directory)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    std::string said[2];
    for (int inProcess : {0, 1}) {
      said[inProcess] = Capture(kRender + (inProcess ? " --in-process" : "") + " --effect '" + kGain + "' " + c.args +
                                " --list-params 2>&1; echo \"rc=$?\"");
      EXPECT_NE(said[inProcess].find(c.said), std::string::npos) << said[inProcess];
      EXPECT_NE(said[inProcess].find("rc=1"), std::string::npos) << said[inProcess];
    }
    EXPECT_EQ(said[0], said[1]);
  }
}

// An effect without audio buses (events only) is refused at load, the same in both modes.
TEST_F(EffectProcess, AnEffectWithoutAudioIsRefusedAtLoadInBothModes) {
  TempDir dir;
  const std::string bundle = TestBundle(dir, "qx3noaudio", "NoAudio");
  for (const char* mode : {"", "--in-process"}) {
    SCOPED_TRACE(mode);
    const std::string said = Capture(kRender + " " + mode + " --effect '" + bundle + "' '" + *files / "tone.wav" +
                                     "' -o '" + dir / "out.wav" + "' 2>&1; echo \"rc=$?\"");
    EXPECT_NE(said.find("The plug-in has no audio input: it is not an effect."), std::string::npos) << said;
    EXPECT_NE(said.find("rc=1"), std::string::npos) << said;
    EXPECT_FALSE(std::filesystem::exists(dir / "out.wav"));
  }
}

// A mono effect runs on a stereo file as two instances, one per channel: both get the same
// calls in the same order, so a delay set by those calls is the same on both channels, and the
// same in both hosting modes.
TEST_F(EffectProcess, TheTwoInstancesOfAMonoEffectDelayBothChannelsAlike) {
  TempDir dir;
  const std::string click = dir / "click.wav";
  // A short burst at 1 s on both channels, at the same frame.
  Shell("sox -n -r 44100 -c 2 -b 16 '" + click + "' synth 0.01 sine 1000 pad 1 2 vol 0.5");
  const std::string effects[] = {std::string(QX_PLUGIN_DIR) + "/qxdelay.so", TestBundle(dir, "qx3delay", "Delay")};
  for (const std::string& effect : effects) {
    std::vector<long> delays;
    for (const char* mode : {"", "--in-process"}) {
      SCOPED_TRACE(effect + " " + mode);
      const std::string out = dir / "out.wav";
      const std::string said =
          Capture(kRender + " " + mode + " --effect '" + effect + "' '" + click + "' -o '" + out + "' 2>&1");
      const WavFile w = ParseWav(out);
      ASSERT_TRUE(w.ok) << said;
      long onset[2] = {-1, -1};
      for (unsigned ch = 0; ch < 2; ++ch) {
        for (size_t i = 0; i < w.frames() && onset[ch] < 0; ++i) {
          if (std::abs(w.s16(i, ch)) > 1000) onset[ch] = static_cast<long>(i);
        }
      }
      ASSERT_GE(onset[0], 44100) << said;
      EXPECT_EQ(onset[0], onset[1]) << "left and right delayed alike";
      delays.push_back(onset[0]);
    }
    EXPECT_EQ(delays[0], delays[1]) << "the same in its own process and in this one";
  }
}

// An identifier the plug-in file does not hold is refused at load with that reason, whatever
// the format, the same in both modes.
TEST_F(EffectProcess, AnIdentifierTheFileDoesNotHoldIsRefusedInBothModes) {
  TempDir dir;
  const std::pair<std::string, std::string> cases[] = {
      {kGain, "The plug-in file holds no effect \"Nope\"."},
      {TestBundle(dir, "qx3two", "Two"), "The plug-in module holds no class \"Nope\"."},
  };
  for (const auto& [effect, reason] : cases) {
    for (const char* mode : {"", "--in-process"}) {
      SCOPED_TRACE(effect + " " + mode);
      const std::string said = Capture(kRender + " " + mode + " --effect '" + effect + "' --plugin-id Nope '" +
                                       *files / "tone.wav" + "' -o '" + dir / "out.wav" + "' 2>&1; echo \"rc=$?\"");
      EXPECT_NE(said.find(reason), std::string::npos) << said;
      EXPECT_NE(said.find("rc=1"), std::string::npos) << said;
    }
  }
}

// The session as the window drives it, in real time on the private server: the effect is taken
// out, the person told, playback and the recording go on, and the effect loads again.
struct View : IQxSessionView {
  std::vector<std::string> messages;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::function<void()>>> deferred;
  void Message(const std::string& text) override { messages.push_back(text); }
  bool AskOK(const std::string&) override { return true; }
  void Changed() override {}
  void SetBusyCursor(bool) override {}
  void Defer(int ms, std::function<void()> step) override {
    deferred.emplace_back(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), std::move(step));
  }
  void EndProcess() override {}
};

struct Rig {
  TSLMainLoop loop;
  View view;
  XlibWindowFactory windows;
  TQxSession session{view};
  Rig() {
    session.ListDevices();
    for (size_t i = 0; i < session.PlayDevices.size(); ++i) {
      if (session.PlayDevices[i].Name == "qx_null") session.Settings.PlayDevice = static_cast<int>(i);
    }
    for (size_t i = 0; i < session.RecDevices.size(); ++i) {
      if (session.RecDevices[i].Name == "qx_monitor") session.Settings.RecDevice = static_cast<int>(i);
    }
    session.ApplyPlayDevice();
    session.ApplyRecDevice();
  }
  // Runs the UI thread's events and the session's timed steps until `done` or `limit`.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      loop.ProcessEvents(10ms);
      while (!view.deferred.empty() && view.deferred.front().first <= std::chrono::steady_clock::now()) {
        auto step = std::move(view.deferred.front().second);
        view.deferred.pop_front();
        try {
          step();
        } catch (const TQxAbandon&) {
        }
      }
    }
    return true;
  }
  void Run(std::chrono::milliseconds time) {
    RunUntil([] { return false; }, time);
  }
  void Act(const std::function<void()>& action) {
    try {
      action();
    } catch (const TQxAbandon&) {
    }
  }
};

TEST_F(EffectProcess, TheSessionTakesAFailedEffectOutWhilePlaybackAndTheRecordingGoOn) {
  const std::string editorCrash =
      "Invalid VST2 effect plugin!\nThe plug-in's editor could not be shown: The plug-in's process "
      "ended: it crashed (segmentation fault).";
  const std::string openCrash =
      "Invalid VST2 effect plugin!\nThe plug-in's process ended: it crashed (segmentation fault).";
  struct Case {
    const char* fault;
    bool atLoad;
    std::string message;  // empty: none, the effect plays on
  };
  const std::string kNaN =
      "The effect \"Quillmox Test Gain\" gave out samples that were not numbers (NaN or infinite); they are "
      "played as silence.";
  const std::string dispatchHang =
      "Invalid VST2 effect plugin!\nThe plug-in did not answer within 2 seconds; its process was ended.";
  const std::vector<Case> cases = {
      {"crash-open", true, openCrash},       {"crash-editor", true, editorCrash},
      {"crash-process", false, kCrashed},    {"hang-process", false, kHung},
      {"hang-dispatch", true, dispatchHang}, {"nan", false, kNaN}, {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    Rig rig;
    TQxSession& s = rig.session;
    const std::string rec = *files / ((*c.fault ? std::string(c.fault) : "clean") + ".wav");
    {
      FaultEnv fault(c.fault);
      rig.Act([&] { s.OpenEffect(kGain); });
    }
    if (c.atLoad) {
      ASSERT_EQ(rig.view.messages, std::vector<std::string>{c.message});
      EXPECT_EQ(s.Effect(), E::None);
    } else {
      ASSERT_EQ(s.Effect(), E::Loaded) << ::testing::PrintToString(rig.view.messages);
      rig.Act([&] { s.OpenAudio(*files / "tone.wav"); });
      rig.Act([&] { s.ArmRecording(rec); });
      rig.Act([&] { s.Play(); });
      ASSERT_EQ(s.Recording(), TQxSession::TRecording::Writing);
      const bool told = rig.RunUntil([&] { return !rig.view.messages.empty(); }, 5s);
      if (c.message.empty()) {
        EXPECT_FALSE(told) << rig.view.messages.front();
        EXPECT_EQ(s.Effect(), E::Loaded);
      } else if (c.message == kNaN) {
        // Said once; the effect plays on.
        rig.Run(1s);
        EXPECT_EQ(rig.view.messages, std::vector<std::string>{kNaN});
        EXPECT_EQ(s.Effect(), E::Loaded);
      } else {
        ASSERT_TRUE(told);
        EXPECT_EQ(rig.view.messages.front(), c.message);
        EXPECT_EQ(s.Effect(), E::None);
      }
      // Playback and the recording went on.
      const int64_t at = s.Position();
      rig.Run(600ms);
      EXPECT_TRUE(s.Playing());
      EXPECT_GT(s.Position(), at);
      EXPECT_EQ(s.Recording(), TQxSession::TRecording::Writing);
      rig.Act([&] { s.Stop(); });
      ASSERT_TRUE(rig.RunUntil([&] { return s.Recording() == TQxSession::TRecording::Idle &&
                                            s.Transport() == TQxSession::TTransport::Stopped; }, 5s));
      const WavFile w = ParseWav(rec);
      ASSERT_TRUE(w.ok) << "the recording is a whole WAV file";
      EXPECT_GT(w.frames(), 44100u) << "the recording kept going after the fault";
    }
    // The same effect, without the fault, loads again in a fresh process.
    rig.view.messages.clear();
    rig.RunUntil([&] { return s.Transport() == TQxSession::TTransport::Stopped; }, 3s);
    rig.Act([&] { s.OpenEffect(kGain); });
    EXPECT_EQ(s.Effect(), E::Loaded) << ::testing::PrintToString(rig.view.messages);
    rig.Act([&] { s.CloseEffect(); });
  }
}

// Played in the window to the end of the file (recorded from the monitor meanwhile): the tone
// that ends the file is heard to its end before the transport stops; a 5.1 Ogg file is mixed
// down and played whole too.
TEST_F(EffectProcess, TheWindowPlaysAFileToItsLastFrame) {
  struct Case {
    const char* file;
    const char* make;   // from src.wav into the file
    const char* remix;  // sox's channels of src.wav
  };
  const std::vector<Case> cases = {
      {"in.wav", "cp src.wav in.wav", "1 1"},
      {"in.ogg", "oggenc -Q -o in.ogg src.wav", "1 1"},
      {"in.ogg", "oggenc -Q -o in.ogg src.wav", "1"},
      {"in.ogg", "oggenc -Q -o in.ogg src.wav", "0 0 1 0 1 1"},  // the tone in channels 3 to 6 only
      {"in.flac", "sox src.wav in.flac", "0 0 1 0 1 1"},
      {"in.mp3", "ffmpeg -loglevel error -y -i src.wav -c:a libmp3lame -b:a 192k in.mp3", "1 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.remix);
    TempDir dir;
    ASSERT_EQ(Shell("cd '" + dir.path.string() + "' && sox -n -r 44100 -c 1 -b 16 m.wav synth 1 sine 1000 vol 0.7 pad 1.5 0 && sox m.wav src.wav remix " +
                    c.remix + " && " + c.make),
              0);
    Rig rig;
    TQxSession& s = rig.session;
    rig.Act([&] { s.OpenAudio(dir / c.file); });
    ASSERT_TRUE(rig.view.messages.empty()) << rig.view.messages.front();
    // The recording runs from before the playback starts to after it has ended.
    const std::string rec = dir / "rec.wav";
    int recorded = -1;
    std::thread recorder([&] { recorded = Shell(kRender + " --record 5 --device qx_monitor -o '" + rec + "'"); });
    rig.Run(500ms);
    rig.Act([&] { s.Play(); });
    EXPECT_TRUE(rig.RunUntil([&] { return s.Transport() == TQxSession::TTransport::Stopped; }, 8s));
    recorder.join();
    ASSERT_EQ(recorded, 0);
    const auto w = ParseWav(rec);
    ASSERT_TRUE(w.ok);
    const auto spans = LoudSpans(w);
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_NEAR(spans[0].second - spans[0].first, 1.0, 0.03);
  }
}

// What the person set in the effect is there again after Stop, which reloads it fresh: in its
// own process and in this one, for VST 2 (every program and which one is current) and VST 3.
TEST_F(EffectProcess, SettingsSurviveTheReloadAfterStop) {
  TempDir dir;
  const std::string gain3 = TestBundle(dir, "qx3split");
  struct Case {
    std::string plugin;
    bool own;
  };
  for (const Case& c : {Case{kGain, true}, Case{kGain, false}, Case{gain3, true}, Case{gain3, false}}) {
    SCOPED_TRACE(c.plugin + (c.own ? " in its own process" : " in process"));
    const bool vst3 = c.plugin == gain3;
    const std::string set = dir / (vst3 ? "set.vstpreset" : "set.fxb");
    const std::string after = dir / (vst3 ? "after.vstpreset" : "after.fxb");
    std::string error;
    // The settings, made with a host of our own: the gain at 0.8 (VST 2: in program 2).
    if (vst3) {
      BasicHostRig<TALVST3Host> ref(gain3);
      ref.host.Parameters().Items(0).Value().SetNormalized(0.8);
      ref.Play(TALWaveFormatExtensible(44100, 2, 16, 3), 1024);  // the processor takes it
      ASSERT_TRUE(ref.host.SavePresetFile(set, error)) << error;
    } else {
      BasicHostRig<TALVSTHost> ref(kGain);
      ref.host.SetCurrentProgramNumber(1);
      ref.host.Parameters()[0].SetValue(0.8f);
      ASSERT_TRUE(ref.host.SavePresetFile(set, error)) << error;
    }

    Rig rig;
    TQxSession& s = rig.session;
    s.EffectsInOwnProcess = c.own;
    rig.Act([&] { s.OpenEffect(c.plugin); });
    ASSERT_EQ(s.Effect(), E::Loaded) << ::testing::PrintToString(rig.view.messages);
    ASSERT_TRUE(s.CurrentEffect()->LoadPresetFile(set, error)) << error;
    rig.Act([&] { s.OpenAudio(*files / "tone.wav"); });
    rig.Act([&] { s.Play(); });
    rig.Run(300ms);
    // Loaded, the effect was set up on the UI thread for the mixer's stream: the stream's
    // thread only started processing.
    EXPECT_EQ(s.CurrentEffect()->SetUpOnStreamThread(), 0);
    rig.Act([&] { s.Stop(); });
    ASSERT_TRUE(rig.RunUntil([&] { return s.Transport() == TQxSession::TTransport::Stopped &&
                                          s.Effect() == E::Loaded; }, 5s));
    EXPECT_TRUE(rig.view.messages.empty()) << rig.view.messages.front();
    ASSERT_TRUE(s.CurrentEffect()->SavePresetFile(after, error)) << error;
    if (vst3) {
      BasicHostRig<TALVST3Host> check(gain3);
      ASSERT_TRUE(check.host.LoadPresetFile(after, error)) << error;
      EXPECT_NEAR(check.host.Parameters().Items(0).Value().Normalized(), 0.8, 1e-9);
    } else {
      BasicHostRig<TALVSTHost> check(kGain);
      ASSERT_TRUE(check.host.LoadPresetFile(after, error)) << error;
      EXPECT_EQ(check.host.GetCurrentProgramNumber(), 1);
      EXPECT_FLOAT_EQ(check.host.Parameters()[0].Value(), 0.8f);
    }
    rig.Act([&] { s.CloseEffect(); });
  }
}

// Real plug-ins really process, and as their makers meant: the output of our host equals
// that of an independent build of the same DSP (the plug-in's LADSPA build run by ffmpeg) with
// the same settings, on both channels, and is not the input.
TEST_F(EffectProcess, RealPluginsMatchTheirLadspaBuilds) {
  const std::string in = *files / "loud.wav";
  // Loud passages and quiet ones, different on each channel: a compressor acts on them.
  ASSERT_EQ(Shell("sox -n -r 44100 -c 2 -b 16 '" + in + "' synth 6 sine 220 sine 330 "
                  "tremolo 0.5 90 vol 0.9"), 0);
  // ZamCompX2 passes everything unchanged at its defaults: both builds get a threshold of
  // -18 dB (ours through a .vstpreset made by our host, which the command loads).
  const std::string zam = "/usr/lib/vst3/ZamCompX2.vst3", zamPreset = *files / "zam.vstpreset";
  QX_REQUIRE(std::filesystem::exists(zam), "the plug-in packages are not installed: " + zam);
  {
    BasicHostRig<TALVST3Host> ref(zam);
    TALVST3Parameter* threshold = nullptr;
    for (size_t i = 0; i < ref.host.Parameters().Count(); ++i) {
      if (ref.host.Parameters().Items(i).Title() == "Threshold") threshold = &ref.host.Parameters().Items(i);
    }
    ASSERT_NE(threshold, nullptr);
    threshold->Value().SetValue(-18.0);
    ref.Play(TALWaveFormatExtensible(44100, 2, 16, 3), 4096);  // the processor takes it
    std::string error;
    ASSERT_TRUE(ref.host.SavePresetFile(zamPreset, error)) << error;
  }
  struct Case {
    std::string plugin, preset, ladspa;
  };
  const Case cases[] = {
      {"/usr/lib/vst/lsp-plugins/compressor-stereo.so", "",
       "ladspa=f=/usr/lib/ladspa/lsp-plugins-ladspa-1.2.5.so:p=http\\\\\\\\://lsp-plug.in/plugins/"
       "ladspa/compressor_stereo:c=c10=10|c17=0.251189|c18=20|c20=100|c21=4"},
      // Every control given: the LADSPA build's declared defaults are not the plug-in's own
      // (attack 10 ms, release 80 ms, ratio 4, as the VST 3 build's state says).
      {zam, zamPreset,
       "ladspa=f=/usr/lib/ladspa/ZamCompX2-ladspa.so:p=ZamCompX2:c=c0=10|c1=80|c2=0|c3=4|c4=-18|c5=0|"
       "c6=1|c7=0|c8=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plugin);
    QX_REQUIRE(std::filesystem::exists(c.plugin), "the plug-in packages are not installed: " + c.plugin);
    const std::string ours = *files / "ours.wav", ref = *files / "ref.wav";
    const std::string preset = c.preset.empty() ? "" : " --preset '" + c.preset + "'";
    ASSERT_EQ(Shell(kRender + " --effect '" + c.plugin + "'" + preset + " '" + in + "' -o '" + ours + "'"), 0);
    ASSERT_EQ(Shell("ffmpeg -hide_banner -loglevel error -y -i '" + in + "' -af \"" + c.ladspa +
                    "\" -c:a pcm_s16le '" + ref + "'"), 0);
    const WavFile a = ParseWav(ours), b = ParseWav(ref), x = ParseWav(in);
    ASSERT_TRUE(a.ok && b.ok);
    ASSERT_EQ(a.frames(), b.frames());
    for (unsigned ch = 0; ch < 2; ++ch) {
      double signal = 0, diff = 0, change = 0;
      for (size_t f = 0; f < a.frames(); ++f) {
        const double d = double(a.s16(f, ch)) - b.s16(f, ch), e = double(a.s16(f, ch)) - x.s16(f, ch);
        signal += double(b.s16(f, ch)) * b.s16(f, ch);
        diff += d * d;
        change += e * e;
      }
      EXPECT_LT(10 * std::log10((diff + 1e-9) / signal), -80) << "channel " << ch;
      EXPECT_GT(10 * std::log10(change / signal), -40) << "channel " << ch << ": the effect did nothing";
    }
  }
}

// Real plug-ins from Debian's packages sound the same in their own process as in this one
// (sample for sample), really process (the output is not the input), and show their editors
// inside our window.
TEST_F(EffectProcess, RealPluginsSoundAsInProcessAndShowTheirEditorsInOurWindow) {
  const std::string in = *files / "quiet.wav";
  ASSERT_EQ(Shell("sox -n -r 44100 -c 2 -b 16 '" + in + "' synth 3 sine 440 vol 0.9"), 0);
  for (const std::string plugin : {"/usr/lib/vst/lsp-plugins/compressor-stereo.so", "/usr/lib/vst3/ZamAutoSat.vst3"}) {
    SCOPED_TRACE(plugin);
    QX_REQUIRE(std::filesystem::exists(plugin), "the plug-in packages are not installed: " + plugin);
    const std::string own = *files / "own.wav", inside = *files / "inside.wav";
    ASSERT_EQ(Shell(kRender + " --effect '" + plugin + "' '" + in + "' -o '" + own + "'"), 0);
    ASSERT_EQ(Shell(kRender + " --in-process --effect '" + plugin + "' '" + in + "' -o '" + inside + "'"), 0);
    const WavFile a = ParseWav(own), b = ParseWav(inside), src = ParseWav(in);
    ASSERT_TRUE(a.ok && b.ok && src.ok);
    EXPECT_EQ(a.data, b.data) << "the same samples in both modes";
    ASSERT_EQ(a.frames(), src.frames());
    EXPECT_NE(a.data, src.data) << "the effect changed the sound";

    TSLMainLoop loop;
    XlibWindowFactory windows;
    TALEffectProxy proxy;
    proxy.SetFileName(plugin);
    ASSERT_TRUE(proxy.Open()) << proxy.LoadError();
    ASSERT_TRUE(proxy.Editor().Available());
    ASSERT_TRUE(proxy.Editor().Show());
    ASSERT_NE(windows.last, nullptr);
    loop.RunUntil([&] { return windows.last->DistinctColours() > 1; }, 5s);
    EXPECT_GT(windows.last->DistinctColours(), 1u) << "the editor drew nothing in our window";
    proxy.Editor().Hide();
    EXPECT_FALSE(proxy.Editor().Visible());
    proxy.Close();
    EXPECT_TRUE(proxy.Ended());
  }
}

// Whatever an effect process sends is checked: a message that is not what the protocol
// allows ends that process like a crash, with a clear reason, and the program goes on.
// The threading and life-cycle rules are checked where they are stated: each entry point called
// on the wrong thread, and each plug-in step taken in the wrong state, stops a test build with
// the check's message.
TEST(ContractDeathTest, EntriesOnTheWrongThreadOrInTheWrongStateStopATestBuild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  const std::string bundle = TestBundle(dir, "qx3split", "Split");
  const TALWaveFormatExtensible stereo(44100, 2, 16, 3);
  const auto offUi = [](const std::function<void()>& call) { std::thread(call).join(); };
  struct Row {
    const char* what;
    std::function<void()> call;
    const char* message;
  };
  const Row rows[] = {
      {"VST 2 host set up off the UI thread", [&] {
         TSLMainLoop loop;
         TALVSTHost host;
         offUi([&] { host.Prepare(stereo); });
       }, "Prepare must be called on the UI thread"},
      {"VST 3 host set up off the UI thread", [&] {
         TSLMainLoop loop;
         TALVST3Host host;
         offUi([&] { host.Prepare(stereo); });
       }, "Prepare must be called on the UI thread"},
      {"effect process asked off the UI thread", [&] {
         TSLMainLoop loop;
         TALEffectProxy proxy;
         offUi([&] { proxy.ListParameters(); });
       }, "ListParameters must be called on the UI thread"},
      {"session action off the UI thread", [&] {
         TSLMainLoop loop;
         View view;
         TQxSession session(view, true);
         offUi([&] { session.Play(); });
       }, "Play must be called on the UI thread"},
      {"session render off the UI thread", [&] {
         TSLMainLoop loop;
         View view;
         TQxSession session(view, true);
         offUi([&] { session.Render(dir / "x.wav", "", false, {}); });
       }, "Render must be called on the UI thread"},
      {"switched off while not active", [&] {
         TSLMainLoop loop;
         TALVST3Host host;
         host.SetFileName(bundle);
         vst3::TVST3Stage stage;
         stage.SetActive(host.Component(), false);
       }, "setActive: the component is not active"},
      {"processing while inactive", [&] {
         TSLMainLoop loop;
         TALVST3Host host;
         host.SetFileName(bundle);
         vst3::TVST3Stage stage;
         stage.SetProcessing(host.AudioProcessor(), true);
       }, "setProcessing: the component is not active"},
      {"processing started twice", [&] {
         TSLMainLoop loop;
         TALVST3Host host;
         host.SetFileName(bundle);
         vst3::TVST3Stage stage;
         stage.SetActive(host.Component(), true);
         stage.SetProcessing(host.AudioProcessor(), true);
         stage.SetProcessing(host.AudioProcessor(), true);
       }, "setProcessing: the processor is processing already"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_DEATH(row.call(), row.message);
  }
}

// A request is judged by the time the effect process could use: starved of processors by a
// busier machine, a healthy effect whose answer takes longer than the limit on the wall clock
// is not ended as hung (one that sleeps forever still is, as the fault table above shows).
TEST(EffectProxyUnderLoad, AnEffectStarvedOfProcessorsIsNotTakenForHung) {
  TSLMainLoop loop;
  const FaultEnv slow("slow-program");
  TALEffectProxy proxy;
  proxy.SetFileName(kGain);
  ASSERT_TRUE(proxy.Open()) << proxy.LoadError();
  // The effect process gets one core, which a busy loop of ours outranks many times over
  // (nice 0 against 19): its 60 ms of work take seconds.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(proxy.ProcessId()) + "/task")) {
    const pid_t tid = static_cast<pid_t>(std::stoi(task.path().filename().string()));
    ASSERT_EQ(sched_setaffinity(tid, sizeof one, &one), 0);
    ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 19), 0);
  }
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    sched_setaffinity(0, sizeof one, &one);
    while (!stop.load(std::memory_order_relaxed)) {
    }
  });
  const auto start = std::chrono::steady_clock::now();
  std::string error;
  const bool answered = proxy.SelectProgram(1, error);
  const auto took = std::chrono::steady_clock::now() - start;
  stop = true;
  busy.join();
  EXPECT_TRUE(answered) << error;
  EXPECT_FALSE(proxy.Ended());
  EXPECT_GT(took, TALEffectProxy::kHangLimit) << "the effect process was not starved: this shows nothing";
  proxy.Close();
}

TEST(EffectProxy, AMalformedMessageEndsTheEffectProcess) {
  TSLMainLoop loop;
  TALEffectProxy::SetProgramPath(std::string(QX_BIN_DIR) + "/qx_bad_effect");
  for (const char* mode : {"magic", "version", "size", "string", "trailing", "block", "type", "id",
                           "window", "huge"}) {
    SCOPED_TRACE(mode);
    setenv("QXBAD_MODE", mode, 1);
    TALEffectProxy proxy;
    proxy.SetFileName(kGain);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(proxy.Open());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << "no waiting for the deadline";
    EXPECT_NE(proxy.LoadError().find("malformed"), std::string::npos) << proxy.LoadError();
    EXPECT_TRUE(proxy.Ended());
  }
  // The same program answering properly loads.
  unsetenv("QXBAD_MODE");
  TALEffectProxy proxy;
  proxy.SetFileName(kGain);
  EXPECT_TRUE(proxy.Open()) << proxy.LoadError();
  EXPECT_EQ(proxy.EffectName(), "Bad");
  proxy.Close();
  TALEffectProxy::SetProgramPath("");
}

}  // namespace
