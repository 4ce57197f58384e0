// CLAP effects: our own test effects through the command in both hosting modes (gain, latency,
// the mono twin, refusals and faults), the life cycle through streams and reloads, state files,
// timers and descriptors, the editor in our window; Debian's CLAP effects against their VST 3
// builds.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "FaultEnv.h"
#include "HostRig.h"
#include "Require.h"
#include "TALCLAPHost.h"
#include "TALEffectProxy.h"
#include "TestHelpers.h"
// Xlib last: its macros (None, Status) would rename words in the headers above.
#include "XlibWindows.h"

using namespace qx;
using namespace qx::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kRender = std::string(QX_BIN_DIR) + "/quillmox-render";
const std::string kClap = std::string(QX_PLUGIN_DIR) + "/qxtest.clap";

std::string Render(const std::string& args, const std::string& in, const std::string& out) {
  return Capture(kRender + " " + args + " " + Quote(in) + " -o " + Quote(out) + " 2>&1; echo \"rc=$?\"");
}

std::string Effect(const std::string& id) { return "--effect " + Quote(kClap) + " --plugin-id " + id; }

std::string ParamText(TALVSTBasicHost& host, const std::string& name) {
  for (const auto& p : host.ListParameters()) {
    if (p.name == name) return p.text;
  }
  return "(no " + name + ")";
}

}  // namespace

TEST(ClapEffects, OurTestEffectsDoWhatTheySayInBothModes) {
  TempDir dir;
  struct Case {
    std::string plugin, args, input;  // input: sox's format options
    double gain;
    size_t delay;  // frames the effect reports and delays by: compensated, the output lines up
  };
  const Case cases[] = {
      {"org.quillmox.test.gain", "--set Gain=0.5", "-r 44100 -c 2 -b 16", 0.5, 64},
      {"org.quillmox.test.gain", "--set Mode=Invert --set Gain=1.5", "-r 48000 -c 2 -b 24", -1.5, 64},
      {"org.quillmox.test.gain", "--set 0=0.5n", "-r 96000 -c 1 -e floating-point -b 32", 1.0, 64},
      {"org.quillmox.test.mono", "--set Gain=0.5", "-r 96000 -c 2 -e floating-point -b 32", 0.5, 0},
      {"org.quillmox.test.timers", "--set Gain=2", "-r 44100 -c 2 -b 16", 2.0, 0},
  };
  for (const auto& c : cases) {
    for (const std::string mode : {"", "--in-process"}) {
      SCOPED_TRACE(c.plugin + " " + c.args + " " + c.input + " " + mode);
      const std::string in = dir / "in.wav", out = dir / "out.wav";
      ASSERT_EQ(Shell("sox -n " + c.input + " " + Quote(in) + " synth 3 sine 440 sine 660 vol 0.4"), 0);
      const std::string said = Render(Effect(c.plugin) + " " + c.args + " " + mode, in, out);
      ASSERT_NE(said.find("rc=0"), std::string::npos) << said;
      unsigned chIn = 0, chOut = 0;
      const auto x = FloatSamples(in, chIn), y = FloatSamples(out, chOut);
      ASSERT_EQ(chOut, 2u);
      ASSERT_EQ(x.size() / chIn, y.size() / chOut) << "the output is as long as the input";
      EXPECT_EQ(said.find("latency: " + std::to_string(c.delay) + " frames compensated") != std::string::npos, c.delay > 0)
          << said;
      const double tolerance = c.input.find("-b 16") != std::string::npos ? 2.0 / 32768 : 1e-4;
      const bool integer = c.input.find("floating-point") == std::string::npos;
      double worst = 0;
      for (size_t f = 0; f < x.size() / chIn; ++f) {
        for (unsigned ch = 0; ch < chOut; ++ch) {
          const double v = c.gain * x[f * chIn + std::min(ch, chIn - 1)];
          const double want = integer ? std::clamp(v, -1.0, 1.0) : v;
          worst = std::max(worst, std::fabs(y[f * chOut + ch] - want));
        }
      }
      EXPECT_LT(worst, tolerance) << said;
    }
  }
}

TEST(ClapEffects, WhatCannotBeHostedIsRefusedWithItsReasonInBothModes) {
  TempDir dir;
  const std::string in = dir / "in.wav", out = dir / "out.wav";
  ASSERT_EQ(Shell("sox -n -r 44100 -c 2 -b 16 " + Quote(in) + " synth 0.2 sine 440"), 0);
  std::ofstream(dir / "text.clap") << "not a module";
  fs::copy_file(std::string(QX_PLUGIN_DIR) + "/qxgain.so", dir / "vst2.clap");
  const std::pair<std::string, std::string> cases[] = {
      {Effect("org.quillmox.test.synth"), "The CLAP plug-in org.quillmox.test.synth is an instrument"},
      {Effect("nope"), "holds no plug-in \"nope\""},
      {"--effect " + Quote(dir / "text.clap"), "could not be loaded: " + dir / "text.clap"},
      {"--effect " + Quote(dir / "vst2.clap"), "is not a CLAP plug-in (it has no clap_entry)"},
  };
  for (const auto& [args, reason] : cases) {
    for (const std::string mode : {"", "--in-process"}) {
      SCOPED_TRACE(args + " " + mode);
      const std::string said = Render(args + " " + mode, in, out);
      EXPECT_NE(said.find("rc=1"), std::string::npos) << said;
      EXPECT_NE(said.find(reason), std::string::npos) << said;
    }
  }
}

// The plug-in's faults cost the effect, not the command (a crash or a hang in its own process),
// and are told with their reason; a call made from the wrong thread is not done, and said.
TEST(ClapEffects, AFaultOfThePluginCostsTheEffectNotTheCommand) {
  TempDir dir;
  const std::string in = dir / "in.wav", out = dir / "out.wav";
  ASSERT_EQ(Shell("sox -n -r 44100 -c 2 -b 16 " + Quote(in) + " synth 4 sine 440 vol 0.5"), 0);
  struct Case {
    const char* fault;
    std::string says;
    bool inProcessToo;  // a crash or a hang would take this process with it
  };
  const Case cases[] = {
      {"crash-open", "rc=1", false},
      {"hang-dispatch", "rc=1", false},
      {"crash-process", "rc=4", false},
      {"hang-process", "rc=4", false},
      {"nan", "not numbers", true},
      {"refuse-process", "stopped: it refused to process (CLAP_PROCESS_ERROR)", true},
      {"wrong-thread", "called params.rescan outside the main thread; it was not done.", true},
  };
  for (const auto& c : cases) {
    for (const std::string mode : {"", "--in-process"}) {
      if (!mode.empty() && !c.inProcessToo) continue;
      SCOPED_TRACE(std::string(c.fault) + " " + mode);
      std::string said;
      {
        FaultEnv env(c.fault, 10);
        said = Render(Effect("org.quillmox.test.gain") + " " + mode, in, out);
      }
      EXPECT_NE(said.find(c.says), std::string::npos) << said;
      if (std::string(c.fault) == "wrong-thread") {
        EXPECT_NE(said.find("rc=0"), std::string::npos) << said;
      }
    }
  }
}

// Streams, rates and reloads in any order keep the life cycle as the plug-in checks it (which
// ends this process otherwise); a stream it was not activated for passes unprocessed until the
// UI thread has activated it.
TEST(ClapEffects, TheLifeCycleHoldsThroughStreamsRatesAndReloads) {
  for (const char* id : {"org.quillmox.test.gain", "org.quillmox.test.mono"}) {
    SCOPED_TRACE(id);
    BasicHostRig<TALCLAPHost> rig;
    rig.host.SetPluginId(id);
    rig.host.SetFileName(kClap);
    ASSERT_TRUE(rig.host.Open()) << rig.host.LoadError();
    const TALWaveFormatExtensible f44(44100, 2, 16, 3), f48(48000, 2, 16, 3);
    std::string error;
    ASSERT_TRUE(rig.host.SetParameter("Gain", "0.5n", error)) << error;  // 1.0, flushed: not processing
    rig.host.Prepare(f44);
    EXPECT_EQ(rig.host.RightChannelInstance(), std::string(id) == "org.quillmox.test.mono");
    rig.Play(f44, 8192);
    rig.Play(f44, 8192);
    ASSERT_TRUE(rig.host.SetParameter("Gain", "0.25n", error)) << error;  // 0.5, flushed while active
    const size_t delay = std::string(id) == "org.quillmox.test.gain" ? 64 : 0;
    rig.sink.Clear();
    rig.Play(f44, 4096);
    auto left = rig.sink.Samples(0);
    ASSERT_GT(left.size(), 600u);
    EXPECT_NEAR(left[500 + delay], 0.5 * 500 * 7, 2) << "the gain flushed while no stream ran";
    // Not prepared for 48 kHz: unprocessed until the UI thread has activated it again.
    rig.sink.Clear();
    rig.Play(f48, 4096);
    EXPECT_EQ(rig.host.SetUpOnStreamThread(), 1);
    left = rig.sink.Samples(0);
    ASSERT_GT(left.size(), 600u);
    EXPECT_EQ(left[500], 500 * 7) << "passed unprocessed";
    rig.loop.RunUntil([&] { return MainThreadPendingCount() == 0; }, 2s);
    rig.sink.Clear();
    rig.Play(f48, 4096);
    left = rig.sink.Samples(0);
    EXPECT_NEAR(left[500 + delay], 0.5 * 500 * 7, 2) << "activated for 48 kHz, with its settings";
    rig.host.Prepare(f44);
    rig.Play(f44, 2048);
    rig.host.Close();
    ASSERT_TRUE(rig.host.Open());
    rig.host.Prepare(f44);
    rig.Play(f44, 2048);
  }
}

// Settings go into a .clapstate file and come back into a fresh instance, in either mode; a
// file that is not one, is damaged or is another plug-in's is refused with the reason.
TEST(ClapEffects, StateFilesComeBackIntoAFreshInstance) {
  TempDir dir;
  const std::string state = dir / "gain.clapstate";
  const std::string said = Capture(kRender + " " + Effect("org.quillmox.test.gain") +
                                   " --set Gain=1.5 --set Mode=Invert --save-preset " + Quote(state) + " 2>&1; echo rc=$?");
  ASSERT_NE(said.find("rc=0"), std::string::npos) << said;
  const std::string back = Capture(kRender + " --in-process " + Effect("org.quillmox.test.gain") + " --preset " +
                                   Quote(state) + " --list-params 2>&1");
  EXPECT_NE(back.find("1.500"), std::string::npos) << back;
  EXPECT_NE(back.find("Invert"), std::string::npos) << back;

  std::string bytes;
  {
    std::ifstream f(state, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(f), {});
  }
  ASSERT_GT(bytes.size(), 16u);
  EXPECT_EQ(bytes.substr(0, 8), "QXCLAPST");
  std::ofstream(dir / "cut.clapstate", std::ios::binary) << bytes.substr(0, bytes.size() - 3);
  std::ofstream(dir / "junk.clapstate") << "junk junk junk junk";
  std::string other = bytes;
  other.replace(16, std::strlen("org.quillmox.test.gain"), "org.quillmox.test.mono");
  std::ofstream(dir / "other.clapstate", std::ios::binary) << other;
  const std::pair<std::string, std::string> bad[] = {
      {dir / "cut.clapstate", "The CLAP state file is damaged: it holds"},
      {dir / "junk.clapstate", "The file is not a CLAP state of Quillmox (.clapstate)."},
      {dir / "other.clapstate", "The state is for another plug-in (org.quillmox.test.mono)."},
      {dir / "missing.clapstate", "cannot read " + dir / "missing.clapstate"},
  };
  BasicHostRig<TALCLAPHost> rig;
  rig.host.SetPluginId("org.quillmox.test.gain");
  rig.host.SetFileName(kClap);
  ASSERT_TRUE(rig.host.Open()) << rig.host.LoadError();
  for (const auto& [path, reason] : bad) {
    std::string error;
    EXPECT_FALSE(rig.host.LoadPresetFile(path, error)) << path;
    EXPECT_NE(error.find(reason), std::string::npos) << error;
  }
  EXPECT_EQ(ParamText(rig.host, "Gain"), "1.000") << "a refused file changes nothing";
  std::string error;
  ASSERT_TRUE(rig.host.LoadPresetFile(state, error)) << error;
  EXPECT_EQ(ParamText(rig.host, "Gain"), "1.500");
  EXPECT_EQ(ParamText(rig.host, "Mode"), "Invert");
}

// Timers and descriptors the plug-in registers are served on the UI thread, in this process
// and in the effect's (its counts come back as read-only values).
TEST(ClapEffects, TimersAndDescriptorsAreServedOnTheUiThread) {
  auto check = [](TALVSTBasicHost& host, TSLMainLoop& loop) {
    std::string ticks, reads;
    loop.RunUntil([&] { return std::stoi("0" + ParamText(host, "Reads")) >= 10; }, 5s);
    // Reads first: both go on growing meanwhile, and a read follows its tick, so the ticks
    // asked for after it are at least as many.
    const int r = std::stoi("0" + ParamText(host, "Reads"));
    const int t = std::stoi("0" + ParamText(host, "Ticks"));
    EXPECT_GE(r, 10) << "the pipe's reading end was served";
    EXPECT_GE(t, r) << "each tick wrote a byte that was read";
  };
  {
    SCOPED_TRACE("in process");
    BasicHostRig<TALCLAPHost> rig;
    rig.host.SetPluginId("org.quillmox.test.timers");
    rig.host.SetFileName(kClap);
    ASSERT_TRUE(rig.host.Open()) << rig.host.LoadError();
    check(rig.host, rig.loop);
  }
  {
    SCOPED_TRACE("in its own process");
    TSLMainLoop loop;
    TALEffectProxy proxy;
    proxy.SetPluginId("org.quillmox.test.timers");
    proxy.SetFileName(kClap);
    ASSERT_TRUE(proxy.Open()) << proxy.LoadError();
    check(proxy, loop);
    proxy.Close();
  }
}

// The plug-in's editor opens inside our window, in this process and in the effect's, and a
// value set in our parameter list shows in it.
TEST(ClapEffects, AnEditorShowsInOurWindowAndFollowsOurList) {
  Xvfb display;
  QX_REQUIRE(display.Ok(), "Xvfb could not be started");
  auto exercise = [](TALVSTBasicHost& host, XlibWindowFactory& windows, TSLMainLoop& loop) {
    ASSERT_TRUE(host.Editor().Available());
    ASSERT_TRUE(host.Editor().Show());
    ASSERT_NE(windows.last, nullptr);
    EXPECT_EQ(windows.last->width, 320) << "our window has the editor's size";
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    const Window ours = static_cast<Window>(windows.last->Handle());
    Window ui = 0;
    loop.RunUntil([&] { return (ui = UiWindow(d, ours)) != 0 && Property(d, ui, "WM_NAME") == "qxclap gain=1.000"; }, 5s);
    EXPECT_EQ(Property(d, ui, "WM_NAME"), "qxclap gain=1.000");
    std::string error;
    ASSERT_TRUE(host.SetParameter("Gain", "1.5", error)) << error;
    loop.RunUntil([&] { return Property(d, ui, "WM_NAME") == "qxclap gain=1.500"; }, 5s);
    EXPECT_EQ(Property(d, ui, "WM_NAME"), "qxclap gain=1.500") << "a value set in our list reached the editor";
    host.Editor().Hide();
    EXPECT_FALSE(host.Editor().Visible());
    XCloseDisplay(d);
  };
  {
    SCOPED_TRACE("in process");
    XlibWindowFactory windows;
    BasicHostRig<TALCLAPHost> rig;
    rig.host.SetPluginId("org.quillmox.test.gui");
    rig.host.SetFileName(kClap);
    ASSERT_TRUE(rig.host.Open()) << rig.host.LoadError();
    exercise(rig.host, windows, rig.loop);
  }
  {
    SCOPED_TRACE("in its own process");
    TSLMainLoop loop;
    XlibWindowFactory windows;
    TALEffectProxy proxy;
    proxy.SetPluginId("org.quillmox.test.gui");
    proxy.SetFileName(kClap);
    ASSERT_TRUE(proxy.Open()) << proxy.LoadError();
    exercise(proxy, windows, loop);
    proxy.Close();
  }
}

// A file of several plug-ins lists them all (an instrument as such); each is named by file and
// identifier.
TEST(ClapEffects, AFileListsEveryPluginItHolds) {
  TALCLAPHost host;
  host.SetFileName(kClap);
  const auto list = host.PluginsInFile();
  ASSERT_EQ(list.size(), 10u);
  EXPECT_EQ(list[0].id, "org.quillmox.test.gain");
  EXPECT_EQ(list[4].name, "QxClap Synth (instrument)");
  ASSERT_TRUE(host.Open()) << host.LoadError();
  EXPECT_EQ(host.ClapId(), "org.quillmox.test.gain") << "the file's first effect";
  EXPECT_EQ(host.Facts().vendor, "Quillmox Tests");
  EXPECT_EQ(host.Facts().category, "utility");
  EXPECT_EQ(host.LatencySamples(), 64u);
}

// Debian's CLAP effects (zam-plugins) render as their VST 3 builds do, each in its own process,
// with the same settings; and each shows its editor in our window.
class ClapReal : public ::testing::Test {
 protected:
  static std::vector<std::string> Installed() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator("/usr/lib/clap")) {
      if (e.path().extension() == ".clap") names.push_back(e.path().stem().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(ClapReal, DebiansEffectsRenderAsTheirVst3Builds) {
  const auto names = Installed();
  QX_REQUIRE(names.size() >= 17, "the zam-plugins package's CLAP effects are not installed");
  TempDir dir;
  const std::string in = dir / "in.wav";
  ASSERT_EQ(Shell("sox -n -r 44100 -c 2 -e floating-point -b 32 " + Quote(in) +
                  " synth 3 sine 200-4000 sine 330 vol 0.7 : synth 0.5 noise vol 0.3"), 0);
  int identical = 0;
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const std::string vst3 = "/usr/lib/vst3/" + name + ".vst3";
    QX_REQUIRE(fs::exists(vst3), "no VST 3 build of " + name);
    std::vector<float> out[2];
    for (int k = 0; k < 2; ++k) {
      const std::string effect = k == 0 ? "/usr/lib/clap/" + name + ".clap" : vst3;
      const std::string file = dir / (k == 0 ? "clap.wav" : "vst3.wav");
      const std::string said = Render("--effect " + Quote(effect), in, file);
      ASSERT_NE(said.find("rc=0"), std::string::npos) << said;
      unsigned channels = 0;
      out[k] = FloatSamples(file, channels);
      ASSERT_EQ(channels, 2u);
    }
    ASSERT_EQ(out[0].size(), out[1].size());
    float worst = 0;
    for (size_t i = 0; i < out[0].size(); ++i) worst = std::max(worst, std::fabs(out[0][i] - out[1][i]));
    EXPECT_LE(worst, std::pow(10.0f, -90.0f / 20)) << "differs by " << 20 * std::log10(worst) << " dB";
    identical += worst == 0;
  }
  std::printf("%d of %zu bit for bit the same\n", identical, names.size());
}

// Each keeps its settings: a changed parameter saved as a .clapstate comes back into a fresh
// instance (another effect process; these plug-ins' own leaks at exit are not ours to check).
TEST_F(ClapReal, DebiansEffectsKeepTheirState) {
  const auto names = Installed();
  QX_REQUIRE(names.size() >= 17, "the zam-plugins package's CLAP effects are not installed");
  TempDir dir;
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const std::string effect = "--effect " + Quote("/usr/lib/clap/" + name + ".clap");
    const std::string state = dir / (name + ".clapstate");
    const std::string before = Capture(kRender + " " + effect + " --list-params 2>&1");
    const bool none = before.find("   0  ") == std::string::npos;  // ZamAutoSat has no parameter
    const std::string saved = Capture(kRender + " " + effect + (none ? "" : " --set 0=0.8n") + " --save-preset " +
                                      Quote(state) + " --list-params 2>&1; echo rc=$?");
    ASSERT_NE(saved.find("rc=0"), std::string::npos) << saved;
    const std::string back = Capture(kRender + " " + effect + " --preset " + Quote(state) + " --list-params 2>&1");
    if (none) {
      EXPECT_EQ(back.find("not"), std::string::npos) << back << "its empty state loads";
      continue;
    }
    // The first parameter's line (the plug-ins' own chatter on standard error aside).
    const auto firstLine = [](const std::string& text) {
      const size_t at = text.find("   0  ");
      return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
    };
    EXPECT_EQ(firstLine(back), firstLine(saved)) << "the state brought the first parameter's value back";
    EXPECT_NE(firstLine(back), firstLine(before)) << "the value was changed";
  }
}

TEST_F(ClapReal, DebiansEffectsShowTheirEditorsInOurWindow) {
  const auto names = Installed();
  QX_REQUIRE(names.size() >= 17, "the zam-plugins package's CLAP effects are not installed");
  Xvfb display;
  QX_REQUIRE(display.Ok(), "Xvfb could not be started");
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    TSLMainLoop loop;
    XlibWindowFactory windows;
    TALEffectProxy proxy;
    proxy.SetFileName("/usr/lib/clap/" + name + ".clap");
    ASSERT_TRUE(proxy.Open()) << proxy.LoadError();
    ASSERT_TRUE(proxy.Editor().Available());
    ASSERT_TRUE(proxy.Editor().Show());
    ASSERT_NE(windows.last, nullptr);
    loop.RunUntil([&] { return windows.last->DistinctColours() > 1; }, 10s);
    EXPECT_GT(windows.last->DistinctColours(), 1u) << "the editor drew nothing in our window";
    proxy.Editor().Hide();
    proxy.Close();
  }
}
