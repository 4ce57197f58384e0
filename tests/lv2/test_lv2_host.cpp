// LV2 effects: our own test effects through the command in both hosting modes (parameters,
// latency, presets, the worker, the mono twin, refusals and faults), state through the host,
// real plug-ins against FFmpeg's own LV2 host, and every installed LV2 effect rendered.
#include <gtest/gtest.h>

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <sstream>
#include <thread>

#include "FakePointer.h"
#include "FaultEnv.h"
#include "HostRig.h"
#include "TALEffectProxy.h"
#include "Require.h"
#include "TALLV2Host.h"
#include "TLV2Catalog.h"
#include "TLV2World.h"
#include "TestHelpers.h"
#include "X11Editors.h"
// Xlib last: its macros (None, Status) would rename words in the headers above.
#include "XlibWindows.h"
#include <X11/Xatom.h>

using namespace qx;
using namespace qx::testing;
namespace fs = std::filesystem;

namespace {

const std::string kRender = std::string(QX_BIN_DIR) + "/quillmox-render";
const std::string kBundle = QX_LV2_BUNDLE;

std::string Render(const std::string& args, const std::string& in, const std::string& out) {
  return Capture(kRender + " " + args + " " + Quote(in) + " -o " + Quote(out) + " 2>&1; echo \"rc=$?\"");
}

// What lilv (which the host loads plug-ins with) says of one: the reference the listing, which
// reads the Turtle itself, is held to.
std::string LilvDescription(LilvWorld* world, const LilvPlugin* p) {
  auto node = [&](const char* uri) { return lilv_new_uri(world, uri); };
  auto text = [](LilvNode* n) {
    std::string s = n ? lilv_node_as_string(n) : "";
    lilv_node_free(n);
    return s;
  };
  LilvNode *audio = node(LV2_CORE__AudioPort), *input = node(LV2_CORE__InputPort), *output = node(LV2_CORE__OutputPort),
           *control = node(LV2_CORE__ControlPort), *atom = node(LV2_ATOM__AtomPort), *cv = node(LV2_CORE__CVPort),
           *event = node("http://lv2plug.in/ns/ext/event#EventPort"), *side = node(LV2_CORE_PREFIX "isSideChain"),
           *optional = node(LV2_CORE__connectionOptional);
  const std::string uri = lilv_node_as_uri(lilv_plugin_get_uri(p));
  std::string name = text(lilv_plugin_get_name(p));
  const LilvPluginClass* cls = lilv_plugin_get_class(p);
  int inputs = 0, outputs = 0;
  std::string refusal;
  for (uint32_t i = 0; i < lilv_plugin_get_num_ports(p); ++i) {
    const LilvPort* port = lilv_plugin_get_port_by_index(p, i);
    const bool opt = lilv_port_has_property(p, port, optional);
    if (lilv_port_is_a(p, port, audio)) {
      inputs += lilv_port_is_a(p, port, input) && !lilv_port_has_property(p, port, side);
      outputs += lilv_port_is_a(p, port, output);
    } else if (opt || !refusal.empty() || lilv_port_is_a(p, port, control) || lilv_port_is_a(p, port, atom)) {
    } else if (lilv_port_is_a(p, port, cv)) {
      refusal = "It has a CV port (\"" + text(lilv_port_get_name(p, port)) + "\"), which this host does not feed.";
    } else if (lilv_port_is_a(p, port, event)) {
      refusal = "It has an event port of the withdrawn LV2 event extension, which this host does not feed.";
    } else {
      refusal = std::string("Its port \"") + lilv_node_as_string(lilv_port_get_symbol(p, port)) +
                "\" is of a kind this host does not know.";
    }
  }
  LilvNodes* required = lilv_plugin_get_required_features(p);
  LILV_FOREACH(nodes, i, required) {
    const std::string f = lilv_node_as_uri(lilv_nodes_get(required, i));
    if (!lv2::TLV2World::Supported(f)) {
      refusal = "It requires the LV2 feature " + f + ", which this host does not give.";
      break;
    }
  }
  lilv_nodes_free(required);
  std::string ui;
  LilvUIs* uis = lilv_plugin_get_uis(p);
  LILV_FOREACH(uis, i, uis) {
    const LilvNodes* classes = lilv_ui_get_classes(lilv_uis_get(uis, i));
    LILV_FOREACH(nodes, k, classes) {
      const std::string c = lilv_node_as_uri(lilv_nodes_get(classes, k));
      const std::string kind = c.substr(c.find_last_of("#/") + 1);
      if (ui.find(kind) == std::string::npos) ui += (ui.empty() ? "" : ", ") + kind;
    }
  }
  lilv_uis_free(uis);
  for (LilvNode* n : {audio, input, output, control, atom, cv, event, side, optional}) lilv_node_free(n);
  return uri + " | " + (name.empty() ? uri : name) + " | " + text(lilv_plugin_get_author_name(p)) + " | " +
         lilv_node_as_string(lilv_plugin_class_get_label(cls)) + " | " + std::to_string(inputs) + "/" +
         std::to_string(outputs) + " | " + ui + " | " + refusal;
}

std::string OurDescription(const lv2::TLV2Description& d) {
  return d.uri + " | " + d.name + " | " + d.maker + " | " + d.category + " | " + std::to_string(d.inputs) + "/" +
         std::to_string(d.outputs) + " | " + d.ui + " | " + d.refusal;
}

}  // namespace

// Each effect's output is what it is made to do: gain (set by a normalised value or chosen by a
// preset), the 64 frames of latency its port reports, the worker's answer, both channels of a
// mono effect, a CV input held at its default or at the value set; on 16-bit, 24-bit and float files at 44.1, 48 and 96 kHz, mono and stereo, in
// both hosting modes alike.
TEST(LV2Effects, OurTestEffectsDoWhatTheySayInBothModes) {
  TempDir dir;
  struct Case {
    std::string plugin, args, input;  // input: sox's format options
    double gain;
    size_t delay, settle;  // frames: the latency it reports (taken off), and the first frames not compared
  };
  const Case cases[] = {
      {"urn:quillmox:test:gain", "--set 0=0.25n", "-r 44100 -c 2 -b 16", 0.5, 64, 0},
      {"urn:quillmox:test:gain", "--program Inverted", "-r 48000 -c 2 -b 24", -1.0, 64, 0},
      {"urn:quillmox:test:gain", "--set Mode=1 --set Gain=1", "-r 96000 -c 1 -e floating-point -b 32", -1.0, 64, 0},
      {"urn:quillmox:test:mono", "--set Gain=0.5", "-r 96000 -c 2 -e floating-point -b 32", 0.5, 0, 0},
      // Rendering, the worker's work is done in the block that asks for it: its answer comes
      // with the second block, every time.
      {"urn:quillmox:test:worker", "--set Gain=0.5n", "-r 44100 -c 2 -b 16", 0.5, 0, 1024},
      {"urn:quillmox:test:cv", "", "-r 48000 -c 2 -e floating-point -b 32", 0.5, 0, 0},
      {"urn:quillmox:test:cv", "--set Modulation=0.25", "-r 44100 -c 1 -b 24", 0.25, 0, 0},
  };
  for (const auto& c : cases) {
    for (const std::string mode : {"", "--in-process"}) {
      SCOPED_TRACE(c.plugin + " " + c.args + " " + c.input + " " + mode);
      const std::string in = dir / "in.wav", out = dir / "out.wav";
      ASSERT_EQ(Shell("sox -n " + c.input + " " + Quote(in) + " synth 3 sine 440 sine 660 vol 0.4"), 0);
      const std::string said = Render("--effect " + Quote(kBundle) + " --plugin-id " + c.plugin + " " + c.args + " " + mode, in, out);
      ASSERT_NE(said.find("rc=0"), std::string::npos) << said;
      unsigned chIn = 0, chOut = 0;
      const auto x = FloatSamples(in, chIn), y = FloatSamples(out, chOut);
      ASSERT_EQ(chOut, 2u);
      ASSERT_EQ(x.size() / chIn, y.size() / chOut) << "the output is as long as the input";
      // The latency the effect reports is taken off: the output lines up with the input.
      EXPECT_EQ(said.find("latency: " + std::to_string(c.delay) + " frames compensated") != std::string::npos, c.delay > 0)
          << said;
      const double tolerance = c.input.find("-b 16") != std::string::npos ? 2.0 / 32768 : 1e-4;
      const size_t frames = x.size() / chIn;
      double worst = 0;
      // A mono file is heard (and rendered) on both channels.
      for (size_t f = c.settle; f < frames; ++f) {
        for (unsigned ch = 0; ch < chOut; ++ch) {
          const double want = c.gain * x[f * chIn + std::min(ch, chIn - 1)];
          worst = std::max(worst, std::fabs(y[f * chOut + ch] - want));
        }
      }
      EXPECT_LT(worst, tolerance) << said;
    }
  }
}

// What cannot be hosted is refused at load with the reason, in both modes; a plug-in is found by
// its URI alone as well as in its bundle.
TEST(LV2Effects, WhatCannotBeHostedIsRefusedWithItsReasonInBothModes) {
  TempDir dir;
  const std::string in = dir / "in.wav", out = dir / "out.wav";
  ASSERT_EQ(Shell("sox -n -r 44100 -c 2 -b 16 " + Quote(in) + " synth 0.2 sine 440"), 0);
  const std::pair<std::string, std::string> cases[] = {
      {"--effect " + Quote(kBundle) + " --plugin-id urn:quillmox:test:nope", "holds no plug-in urn:quillmox:test:nope"},
      {"--effect " + Quote(dir / "empty.lv2"), "cannot be read: failed to open file " + (dir / "empty.lv2/manifest.ttl")},
      {"--effect urn:quillmox:test:nowhere", "no plug-in with the URI urn:quillmox:test:nowhere is installed"},
      // lilv keeps the installed plug-in and ignores a copy; a bundle it cannot parse says where.
      {"--effect " + Quote(dir / "amp-swh.lv2"),
       "describes http://plugin.org.uk/swh-plugins/amp, which is installed already in /usr/lib/lv2/amp-swh.lv2"},
      {"--effect " + Quote(dir / "broken.lv2"), "cannot be read: " + (dir / "broken.lv2/manifest.ttl") + ":1:"},
      // A data file cut short: what the plug-in lacks is said with the error that cut it.
      {"--effect " + Quote(dir / "cut.lv2") + " --plugin-id urn:quillmox:test:cv",
       "is not an effect: it has no audio input (its data is damaged: " + (dir / "cut.lv2/qxtest.ttl") + ":"},
  };
  fs::create_directories(dir / "empty.lv2");
  QX_REQUIRE(fs::is_directory("/usr/lib/lv2/amp-swh.lv2"), "the LV2 plug-in packages are not installed (swh-lv2)");
  fs::copy("/usr/lib/lv2/amp-swh.lv2", dir / "amp-swh.lv2", fs::copy_options::recursive);
  fs::copy(kBundle, dir / "broken.lv2", fs::copy_options::recursive);
  std::ofstream(dir / "broken.lv2/manifest.ttl") << "<urn:qx:bad> a <http://lv2plug.in/ns/lv2core#Plugin> ; ;; {{ .";
  fs::copy(kBundle, dir / "cut.lv2", fs::copy_options::recursive);
  {
    std::ifstream f(dir / "cut.lv2/qxtest.ttl");
    std::string text((std::istreambuf_iterator<char>(f)), {});
    const size_t at = text.find("<urn:quillmox:test:cv>");
    ASSERT_NE(at, std::string::npos);
    f.close();
    std::ofstream(dir / "cut.lv2/qxtest.ttl") << text.substr(0, at) + "<urn:quillmox:test:cv> a lv2:Plugin ; {{";
  }
  for (const auto& [args, reason] : cases) {
    for (const std::string mode : {"", "--in-process"}) {
      SCOPED_TRACE(args + " " + mode);
      const std::string said = Render(args + " " + mode, in, out);
      EXPECT_NE(said.find("rc=1"), std::string::npos) << said;
      EXPECT_NE(said.find(reason), std::string::npos) << said;
    }
  }
  // An installed plug-in by its URI alone (the test bundle is installed through LV2_PATH).
  const std::string said =
      Capture("LV2_PATH=" + Quote(fs::path(kBundle).parent_path().string()) + " " + kRender +
              " --effect urn:quillmox:test:gain --list-programs 2>&1; echo \"rc=$?\"");
  EXPECT_NE(said.find("rc=0"), std::string::npos) << said;
  EXPECT_NE(said.find("Half"), std::string::npos) << said;
  EXPECT_NE(said.find("Inverted"), std::string::npos) << said;
}

// A plug-in that crashes or hangs costs the effect, not the command; what it rendered before
// is kept, and NaN becomes silence.
TEST(LV2Effects, AFaultOfThePluginCostsTheEffectNotTheCommand) {
  TempDir dir;
  const std::string in = dir / "in.wav", out = dir / "out.wav";
  ASSERT_EQ(Shell("sox -n -r 44100 -c 2 -b 16 " + Quote(in) + " synth 4 sine 440 vol 0.5"), 0);
  const std::pair<std::string, std::string> cases[] = {
      {"crash-open", "rc=1"},    {"hang-dispatch", "rc=1"}, {"crash-process", "rc=4"},
      {"hang-process", "rc=4"},  {"nan", "not numbers"},
  };
  for (const auto& [fault, says] : cases) {
    SCOPED_TRACE(fault);
    std::string said;
    {
      FaultEnv env(fault);
      said = Render("--effect " + Quote(kBundle) + " --plugin-id urn:quillmox:test:gain", in, out);
    }
    EXPECT_NE(said.find(says), std::string::npos) << said;
  }
}

// The plug-in's state (a file of its own, kept by path) and its port values go into a preset
// bundle and a single state file and come back into a fresh instance; the presets of its
// bundle are its programs; parameters read as the plug-in describes them.
// What the command saves it loads back, in a fresh process, in both hosting modes: the preset
// bundle, its .ttl, a renamed copy of either; a damaged preset is refused with what is wrong
// in it, and changes nothing.
TEST(LV2Presets, WhatIsSavedLoadsBackUnderAnyNameAndDamageIsRefused) {
  TempDir dir;
  const std::string effect = "--effect " + Quote(kBundle) + " --plugin-id urn:quillmox:test:gain ";
  const auto run = [&](const std::string& args) { return Capture(kRender + " " + effect + args + " 2>&1; echo rc=$?"); };
  for (const std::string saved : {"p.lv2", "s.ttl"}) {
    const std::string said = run("--set Gain=1.5 --save-preset " + Quote(dir / saved));
    ASSERT_NE(said.find("rc=0"), std::string::npos) << said;
  }
  fs::copy(dir / "p.lv2", dir / "renamed.lv2", fs::copy_options::recursive);
  fs::copy_file(dir / "s.ttl", dir / "renamed.ttl");
  for (const std::string mode : {"", "--in-process "}) {
    for (const std::string preset : {"p.lv2", "p.lv2/p.ttl", "renamed.lv2", "s.ttl", "renamed.ttl"}) {
      SCOPED_TRACE(mode + preset);
      const std::string said = run(mode + "--preset " + Quote(dir / preset) + " --list-params");
      EXPECT_NE(said.find("rc=0"), std::string::npos) << said;
      EXPECT_NE(said.find("Gain                             1.5 "), std::string::npos) << said;
    }
  }
  const auto bytes = ReadFile(dir / "s.ttl");
  const std::string good(bytes.begin(), bytes.end());
  ASSERT_NE(good.find("\"gain\""), std::string::npos) << good;
  ASSERT_NE(good.find("1.5"), std::string::npos) << good;
  const auto with = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    std::string text, said;
  };
  const Case cases[] = {
      {with("\"gain\"", "\"gian\""), "it sets a port \"gian\" the plug-in does not have"},
      {with("1.5", "\"loud\""), "the value of port \"gain\" is not a number"},
      {with("1.5", "1e308"), "the value of port \"gain\" is not a finite number"},
      {with("1.5", "3.0"), "the value 3 of port \"gain\" is outside its range 0 to 2"},
      {with("urn:quillmox:test:gain", "urn:quillmox:test:mono"), "is for another plug-in (urn:quillmox:test:mono)"},
  };
  for (const std::string mode : {"", "--in-process "}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(mode + c.said);
      std::ofstream(dir / "bad.ttl", std::ios::trunc) << c.text;
      const std::string said = run(mode + "--preset " + Quote(dir / "bad.ttl") + " --list-params");
      EXPECT_NE(said.find("rc=1"), std::string::npos) << said;
      EXPECT_NE(said.find(c.said), std::string::npos) << said;
    }
  }
}

TEST(LV2Effects, StateAndPresetsComeBackIntoAFreshInstance) {
  TempDir dir;
  const TALWaveFormatExtensible format(44100, 2, 16, 3);
  auto open = [&](BasicHostRig<TALLV2Host>& rig, const std::string& id) {
    rig.host.SetPluginId(id);
    rig.host.SetFileName(kBundle);
    ASSERT_TRUE(rig.host.Open()) << rig.host.LoadError();
    rig.host.Prepare(format);
  };
  // The factor of the state effect: the output's ratio to the ramp the rig plays.
  auto factor = [&](BasicHostRig<TALLV2Host>& rig) {
    rig.sink.Clear();
    rig.Play(format, 4096);
    const auto left = rig.sink.Samples(0);
    return left.size() > 500 ? double(left[500]) / double(500 * 7) : 0.0;
  };
  {
    BasicHostRig<TALLV2Host> rig;
    open(rig, "urn:quillmox:test:state");
    EXPECT_NEAR(factor(rig), 1.0, 1e-3);
    std::string error;
    ASSERT_TRUE(rig.host.SetParameter("Latch", "On", error)) << error;
    EXPECT_NEAR(factor(rig), 0.25, 1e-3);
    ASSERT_TRUE(rig.host.SetParameter("Latch", "off", error)) << error;
    ASSERT_TRUE(rig.host.SetParameter("Gain", "0.75n", error)) << error;  // normalised: 1.5
    ASSERT_TRUE(rig.host.SavePresetFile(dir / "Mine.lv2", error)) << error;
    ASSERT_TRUE(rig.host.SavePresetFile(dir / "alone.ttl", error)) << error;
    EXPECT_TRUE(fs::exists(dir / "Mine.lv2/manifest.ttl"));
    EXPECT_NE(rig.host.Programs().names, std::vector<std::string>{}) << "a saved bundle is one of its presets";
  }
  for (const auto& preset : {dir / "Mine.lv2", dir / "alone.ttl"}) {
    SCOPED_TRACE(preset);
    BasicHostRig<TALLV2Host> rig;
    open(rig, "urn:quillmox:test:state");
    std::string error;
    ASSERT_TRUE(rig.host.LoadPresetFile(preset, error)) << error;
    EXPECT_NEAR(factor(rig), 1.5 * 0.25, 1e-3) << "the gain port and the plug-in's own file both came back";
    EXPECT_EQ(rig.host.ListParameters()[1].text, "Off");
  }
  {
    BasicHostRig<TALLV2Host> rig;
    open(rig, "urn:quillmox:test:gain");
    std::string error;
    EXPECT_FALSE(rig.host.LoadPresetFile(dir / "alone.ttl", error));
    EXPECT_NE(error.find("another plug-in"), std::string::npos) << error;
    // What is no state at all (not Turtle, empty, another bundle's manifest) is refused so.
    std::ofstream(dir / "junk.ttl") << "this is not turtle @@@ <<<";
    std::ofstream(dir / "empty.ttl").flush();
    for (const auto& bad : {dir / "junk.ttl", dir / "empty.ttl", kBundle + "/manifest.ttl"}) {
      error.clear();
      EXPECT_FALSE(rig.host.LoadPresetFile(bad, error)) << bad;
      EXPECT_NE(error.find("is not an LV2 state"), std::string::npos) << error;
    }
    EXPECT_EQ(rig.host.PluginsInFile().size(), 5u);
    const auto programs = rig.host.Programs();
    EXPECT_EQ(programs.names, (std::vector<std::string>{"Half", "Inverted"}));
    ASSERT_TRUE(rig.host.SelectProgram(0, error)) << error;
    const auto params = rig.host.ListParameters();
    ASSERT_EQ(params.size(), 4u);
    EXPECT_EQ(params[0].text, "0.5");
    EXPECT_EQ(params[1].text, "Normal");
    EXPECT_EQ(params[1].steps, 1u);
    EXPECT_TRUE(params[2].readOnly);
    EXPECT_FALSE(rig.host.SetParameter("Mode", "Sideways", error));
    EXPECT_TRUE(rig.host.SetParameter("Mode", "invert", error)) << error;
    EXPECT_EQ(rig.host.ListParameters()[1].text, "Invert");
    EXPECT_TRUE(rig.host.SetParameter("Gain", "1.5", error)) << error;
    EXPECT_EQ(rig.host.ListParameters()[0].text, "1.5");
    rig.Play(format, 4096);
    EXPECT_EQ(rig.host.LatencySamples(), 64u);
  }
}

// Real plug-ins sound in our host as in FFmpeg's LV2 filter with the same control values.
TEST(LV2Effects, RealPluginsMatchFFmpegsLV2Host) {
  TempDir dir;
  const std::string in = dir / "in.wav";
  ASSERT_EQ(Shell("sox -n -r 44100 -c 2 -b 16 " + Quote(in) + " synth 4 sine 220 sine 330 tremolo 0.5 90 vol 0.9"), 0);
  struct Case {
    std::string uri, ours, theirs;
  };
  const Case cases[] = {
      {"http://lsp-plug.in/plugins/lv2/compressor_stereo", "--set Ratio=8", "cr=8"},
      {"http://drobilla.net/plugins/mda/Overdrive", "--set Drive=0.8", "drive=0.8"},
      // At their own defaults: an equaliser, a delay, a compressor with a GTK UI.
      {"http://gareus.org/oss/lv2/fil4#stereo", "", ""},
      {"http://drobilla.net/plugins/mda/Delay", "", ""},
      {"http://calf.sourceforge.net/plugins/Compressor", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    QX_REQUIRE(!lv2::TLV2World::Get().BundleOf(c.uri).empty(), "the LV2 plug-in packages are not installed: " + c.uri);
    const std::string ours = dir / "ours.wav", theirs = dir / "theirs.wav";
    // FFmpeg's filter writes the plug-in's output as it comes, as long as the input.
    const std::string said = Render("--effect " + c.uri + " --keep-latency --tail 0 " + c.ours, in, ours);
    ASSERT_NE(said.find("rc=0"), std::string::npos) << said;
    // The filter's own escaping of the URI's colons, through the shell's double quotes.
    std::string uri;
    for (char ch : c.uri) uri += ch == ':' ? std::string("\\\\\\\\:") : std::string(1, ch);
    const std::string controls = c.theirs.empty() ? "" : ":c=" + c.theirs;
    const std::string ff = Capture("ffmpeg -hide_banner -loglevel error -y -i " + Quote(in) + " -af \"lv2=p=" + uri + controls +
                                   "\" -c:a pcm_s16le " + Quote(theirs) + " 2>&1; echo \"rc=$?\"");
    ASSERT_NE(ff.find("rc=0"), std::string::npos) << ff;
    unsigned ca = 0, cb = 0;
    const auto a = FloatSamples(ours, ca), b = FloatSamples(theirs, cb), x = FloatSamples(in, ca);
    ASSERT_EQ(a.size(), b.size());
    double signal = 0, diff = 0, change = 0;
    for (size_t i = 0; i < a.size(); ++i) {
      signal += double(b[i]) * b[i];
      diff += double(a[i] - b[i]) * (a[i] - b[i]);
      change += double(a[i] - x[i]) * (a[i] - x[i]);
    }
    EXPECT_LT(10 * std::log10((diff + 1e-12) / signal), -90);
    EXPECT_GT(10 * std::log10(change / signal), -40) << "the effect did something";
  }
  // The same DSP in two formats: LSP Compressor Stereo's LV2 build sounds bit for bit as its
  // VST 2 build in our host (at their defaults, which are the same).
  const std::string vst2 = "/usr/lib/vst/lsp-plugins/compressor-stereo.so";
  QX_REQUIRE(fs::exists(vst2), "the plug-in packages are not installed: " + vst2);
  const std::string asLv2 = dir / "lv2.wav", asVst2 = dir / "vst2.wav";
  ASSERT_NE(Render("--effect http://lsp-plug.in/plugins/lv2/compressor_stereo", in, asLv2).find("rc=0"), std::string::npos);
  ASSERT_NE(Render("--effect " + Quote(vst2), in, asVst2).find("rc=0"), std::string::npos);
  unsigned ca = 0, cb = 0;
  EXPECT_EQ(FloatSamples(asLv2, ca), FloatSamples(asVst2, cb)) << "the LV2 and VST 2 builds differ";
}

// The listing reads the plug-ins' Turtle itself (lilv's store takes seconds to fill): of every
// installed plug-in it says what lilv says, from the name to why it cannot be hosted.
TEST(LV2Effects, TheListingSaysWhatLilvSaysOfEveryInstalledPlugin) {
  const auto listed = lv2::DescribeInstalled();
  QX_REQUIRE(listed.size() > 300, "the LV2 plug-in packages are not installed");
  LilvWorld* world = lilv_world_new();
  std::string path;
  for (const auto& f : lv2::TLV2World::Folders()) path += (path.empty() ? "" : ":") + f;
  LilvNode* value = lilv_new_string(world, path.c_str());
  lilv_world_set_option(world, LILV_OPTION_LV2_PATH, value);
  lilv_node_free(value);
  lilv_world_load_all(world);
  std::map<std::string, std::string> ours;
  for (const auto& d : listed) ours[d.uri] = OurDescription(d);
  const LilvPlugins* all = lilv_world_get_all_plugins(world);
  size_t agree = 0;
  size_t ownBundle = 0;
  LILV_FOREACH(plugins, i, all) {
    const LilvPlugin* p = lilv_plugins_get(all, i);
    std::string theirs = LilvDescription(world, p);
    const std::string uri = lilv_node_as_uri(lilv_plugin_get_uri(p));
    const std::string& mine = ours[uri];
    if (mine != theirs) {
      // A maker that two bundles name differently (a plug-in's own bundle and another that
      // speaks of the same node): lilv, with every bundle in one world, answers with whichever
      // it read first, which depends on the machine. The listing reads the plug-in's own
      // bundle; so does lilv when that bundle is all it has beside the LV2 vocabularies.
      LilvWorld* own = lilv_world_new();
      lilv_world_load_specifications(own);
      lilv_world_load_plugin_classes(own);
      LilvNode* bundle = lilv_new_uri(own, lilv_node_as_uri(lilv_plugin_get_bundle_uri(p)));
      lilv_world_load_bundle(own, bundle);
      lilv_node_free(bundle);
      LilvNode* node = lilv_new_uri(own, uri.c_str());
      if (const LilvPlugin* q = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(own), node)) {
        theirs = LilvDescription(own, q);
        ownBundle += mine == theirs;
      }
      lilv_node_free(node);
      lilv_world_free(own);
    }
    EXPECT_EQ(mine, theirs);
    // A plug-in named by its URI is found in the same bundle, from the manifests alone.
    EXPECT_EQ(lv2::InstalledBundleOf(uri), lv2::TLV2World::PathOf(lilv_plugin_get_bundle_uri(p))) << uri;
    agree += mine == theirs;
  }
  EXPECT_EQ(listed.size(), lilv_plugins_size(all));
  std::printf("the listing agrees with lilv on %zu of %u plug-ins (%zu of them as their own bundle tells)\n", agree,
              lilv_plugins_size(all), ownBundle);
  lilv_world_free(world);
}

// Bundles with faults in their data are read as lilv reads them, never worse: a data file cut
// off midway keeps what came before the cut, a port without a symbol leaves the plug-in without
// ports, a data file that is not there is passed over, and a manifest that is not Turtle gives
// no plug-in.
TEST(LV2Effects, FaultyBundlesAreListedAsLilvReadsThem) {
  TempDir dir;
  const std::string manifest =
      "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
      "<urn:qx:bad> a lv2:Plugin ; lv2:binary <none.so> ; <http://www.w3.org/2000/01/rdf-schema#seeAlso> <p.ttl> .\n";
  const std::string head =
      "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
      "<urn:qx:bad> a lv2:Plugin, lv2:DelayPlugin ; doap:name \"Bad\" ;\n"
      " lv2:port [ a lv2:AudioPort, lv2:InputPort ; lv2:index 0 ; lv2:symbol \"in\" ; lv2:name \"In\" ] ,\n"
      " [ a lv2:AudioPort, lv2:OutputPort ; lv2:index 1 ; lv2:symbol \"out\" ; lv2:name \"Out\" ] ,\n";
  const std::pair<std::string, std::pair<std::string, std::string>> cases[] = {
      {"cut off", {manifest, head + " [ a lv2:CVPort, lv2:InputPort ; lv2:ind"}},
      {"no symbol", {manifest, head + " [ a lv2:ControlPort, lv2:InputPort ; lv2:index 2 ] .\n"}},
      {"no data file", {manifest, ""}},
      {"not Turtle", {"<urn:qx:bad> a <http://lv2plug.in/ns/lv2core#Plugin> ; ;; {{ .", head + " ."}},
  };
  int n = 0;
  for (const auto& [what, files] : cases) {
    const std::string bundle = dir / (std::to_string(++n) + ".lv2");
    fs::create_directories(bundle);
    std::ofstream(bundle + "/manifest.ttl") << files.first;
    if (!files.second.empty()) std::ofstream(bundle + "/p.ttl") << files.second;
    std::string ours;
    for (const auto& d : lv2::DescribeBundle(bundle)) ours += OurDescription(d) + "\n";
    LilvWorld* world = lilv_world_new();
    lilv_world_load_all(world);  // the installed LV2 vocabularies name the classes
    LilvNode* uri = lilv_new_file_uri(world, nullptr, (bundle + "/").c_str());
    lilv_world_load_bundle(world, uri);
    lilv_node_free(uri);
    std::string theirs;
    LilvNode* bad = lilv_new_uri(world, "urn:qx:bad");
    if (const LilvPlugin* p = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), bad)) {
      theirs = LilvDescription(world, p) + "\n";
    }
    lilv_node_free(bad);
    lilv_world_free(world);
    EXPECT_EQ(ours, theirs) << what;
  }
}

// Every installed LV2 effect loads and renders 2 s of noise in its own process, or is refused
// with a reason; none crashes or hangs. One whose output is not a number (swh's chebstortion
// gives NaN or full-scale values by what its memory held: it reads state it never set) counts
// as not rendered, and must have been caught: said, and replaced by silence.
TEST(LV2Sweep, EveryInstalledEffectRendersOrIsRefusedWithAReason) {
  std::vector<lv2::TLV2Description> effects;
  for (auto& d : lv2::DescribeInstalled()) {
    if (d.inputs > 0 && d.outputs > 0 && d.uri.rfind("urn:quillmox:", 0) != 0) effects.push_back(std::move(d));
  }
  QX_REQUIRE(effects.size() > 300, "the LV2 plug-in packages are not installed");
  TempDir dir;
  const std::string in = dir / "noise.wav", out = dir / "out.wav";
  ASSERT_EQ(Shell("sox -n -r 44100 -c 2 -b 16 " + Quote(in) + " synth 2 whitenoise vol 0.3"), 0);
  size_t rendered = 0;
  std::ostringstream failures;
  for (const auto& e : effects) {
    const std::string said = Capture("timeout 60 " + kRender + " --effect " + Quote(e.uri) + " " + Quote(in) + " -o " +
                                     Quote(out) + " 2>&1; echo \"rc=$?\"");
    const bool ok = said.find("rc=0") != std::string::npos && said.find("not numbers") == std::string::npos;
    const bool refused = said.find("rc=1") != std::string::npos && said.find("could not be loaded: ") != std::string::npos;
    const bool silenced = said.find("rc=0") != std::string::npos &&
                          said.find("samples that were not numbers (NaN or infinite)") != std::string::npos &&
                          said.find("they were replaced by silence") != std::string::npos;
    if (ok) {
      ++rendered;
    } else {
      failures << e.uri << ": " << said << "\n";
    }
    EXPECT_TRUE(ok || refused || silenced) << e.uri << ": " << said;
  }
  std::printf("LV2 effects rendered: %zu of %zu\n%s", rendered, effects.size(), failures.str().c_str());
  EXPECT_GE(double(rendered) / double(effects.size()), 0.98);
}

namespace {

// The float samples of a float WAV file, interleaved, with its channel count (values beyond
// full scale as they are: sox would clip them).
std::vector<float> FloatWav(const std::string& path, unsigned& channels) {
  const WavFile w = ParseWav(path);
  channels = w.ok ? w.channels() : 0;
  std::vector<float> v(w.ok && w.blockAlign() == 4 * channels ? w.data.size() / 4 : 0);
  if (!v.empty()) std::memcpy(v.data(), w.data.data(), v.size() * 4);
  return v;
}

// How far `ours` is from `theirs`, as the energy of the difference against theirs (dB); +inf
// for another length, -inf for the same bits. A mono reference is held against our left channel.
double DifferenceDb(const std::vector<float>& ours, unsigned oc, const std::vector<float>& theirs, unsigned tc) {
  if (oc == 0 || tc == 0 || ours.size() / oc != theirs.size() / tc) return HUGE_VAL;
  double e = 0, s = 0;
  for (size_t f = 0; f < theirs.size() / tc; ++f) {
    for (unsigned c = 0; c < tc; ++c) {
      const double u = theirs[f * tc + c], v = ours[f * oc + std::min(c, oc - 1)];
      e += (u - v) * (u - v);
      s += u * u;
    }
  }
  if (e == 0) return -HUGE_VAL;
  return s == 0 ? HUGE_VAL : 10 * std::log10(e / s);
}

}  // namespace

// Every installed LV2 effect of one or two channels each way, at its defaults, on float
// material above 0 dBFS, sounds in our host (its raw output: latency kept, no tail) as in lilv's
// own lv2apply and in FFmpeg's LV2 filter, within -120 dB, wherever those can run it. Where the
// two of them disagree with each other too, the effect's output depends on its host's block
// sizes or varies from run to run (modulation, random numbers): those are counted and shown.
TEST(LV2Sweep, EveryEffectSoundsAsInLv2applyAndFFmpeg) {
  // Where both of them agree with each other and not with us. A difference not explained yet
  // is listed as such, so that a new one fails; each is to be understood and fixed or explained.
  const std::map<std::string, std::string> known = {
      {"http://plugin.org.uk/swh-plugins/dcRemove",
       "its filter state is never initialised: it starts from whatever the heap held (garbage on a heap in use, "
       "zeros in a fresh process such as the other hosts'); two of our renders differ as well"},
      {"http://plugin.org.uk/swh-plugins/chebstortion",
       "its output changes from run to run in every host (seen from -54 to +471 dB against the others)"},
      {"http://calf.sourceforge.net/plugins/Equalizer30Band",
       "writes 4 bytes past the last value its host connected, on every run (valgrind on lv2apply: an invalid "
       "write 0 bytes after the host's block; lv2apply then aborts as it frees it, FFmpeg's output is NaN): what it "
       "overwrites and reads back is the host's memory"},
      {"http://calf.sourceforge.net/plugins/MultibandEnhancer",
       "the same write past its host's memory as calf's Equalizer30Band (lv2apply aborts in free() at its end); "
       "the hosts differ over the first 0.27 s and then agree"},
      {"http://plugin.org.uk/swh-plugins/const",
       "never sets the smoothed amplitude it starts from: its first sample is -inf in lv2apply, 7.9e14 in FFmpeg, "
       "7.6e28 with us, whatever the instance's memory held"},
      {"http://plugin.org.uk/swh-plugins/matrixSpatialiser",
       "never sets the smoothed gains it starts from: NaN throughout in lv2apply; FFmpeg and we differ over the "
       "first moments and then agree"},
      {"http://plugin.org.uk/swh-plugins/retroFlange",
       "draws from the C library's rand(): a mono effect on stereo runs twice, and the two instances share one "
       "sequence, which a single instance in a fresh process (the other hosts) has to itself"},
      {"http://plugin.org.uk/swh-plugins/sc3",
       "has a side-chain input besides its stereo pair, which the other hosts feed from the file's channels and "
       "we with silence"},
  };
  std::vector<lv2::TLV2Description> effects;
  for (auto& d : lv2::DescribeInstalled()) {
    if (d.inputs == d.outputs && (d.inputs == 1 || d.inputs == 2) && d.refusal.empty() && !d.instrument &&
        d.uri.rfind("urn:quillmox:", 0) != 0) {
      effects.push_back(std::move(d));
    }
  }
  QX_REQUIRE(effects.size() > 200, "the LV2 plug-in packages are not installed");
  QX_REQUIRE(Shell("command -v lv2apply") == 0, "lv2apply (lilv-utils) is not installed");
  TempDir dir;
  const std::string in[3] = {"", dir / "mono.wav", dir / "stereo.wav"};
  const std::string tone = "1.4*sin(2*PI*220*t)*sin(2*PI*0.7*t)+0.2*sin(2*PI*3100*t)";
  for (int c : {1, 2}) {
    const std::string layout = c == 1 ? tone : tone + "|0.9*sin(2*PI*330*t)";
    ASSERT_EQ(Shell("ffmpeg -v error -y -f lavfi -i \"aevalsrc=" + layout + ":d=1.5:s=44100\" -c:a pcm_f32le " + Quote(in[c])), 0);
  }
  const std::string ours = dir / "ours.wav", theirs[2] = {dir / "lv2apply.wav", dir / "ffmpeg.wav"};
  size_t compared[2] = {0, 0}, agreed = 0;
  std::ostringstream failures, disagreeing;
  for (const auto& e : effects) {
    const std::string& input = in[e.inputs];
    const std::string said = Capture("timeout 60 " + kRender + " --effect " + Quote(e.uri) + " --keep-latency --tail 0 " +
                                     Quote(input) + " -o " + Quote(ours) + " 2>&1; echo \"rc=$?\"");
    if (said.find("rc=0") == std::string::npos) continue;  // refused or silenced: the other sweep's business
    unsigned oc = 0;
    const auto mine = FloatWav(ours, oc);
    // lv2apply runs plug-ins of audio and control ports only; FFmpeg's filter most others.
    std::string uri;
    for (char ch : e.uri) uri += ch == ':' ? std::string("\\\\\\\\:") : std::string(1, ch);
    const std::string peers[2] = {
        "timeout 60 lv2apply -i " + Quote(input) + " -o " + Quote(theirs[0]) + " " + Quote(e.uri),
        "timeout 60 ffmpeg -v error -y -i " + Quote(input) + " -af \"lv2=p=" + uri + "\" -c:a pcm_f32le " + Quote(theirs[1])};
    std::vector<float> reference[2];
    unsigned tc[2] = {0, 0};
    double db[2] = {HUGE_VAL, HUGE_VAL};
    bool ran[2] = {false, false};
    for (int k = 0; k < 2; ++k) {
      std::filesystem::remove(theirs[k]);
      if (Capture(peers[k] + " >/dev/null 2>&1; echo rc=$?") != "rc=0\n") continue;
      reference[k] = FloatWav(theirs[k], tc[k]);
      if (reference[k].empty()) continue;
      ran[k] = true;
      ++compared[k];
      db[k] = DifferenceDb(mine, oc, reference[k], tc[k]);
    }
    if (!ran[0] && !ran[1]) continue;
    if (db[0] <= -120 || db[1] <= -120) {
      ++agreed;
      continue;
    }
    // (A peer's NaN output is no agreement either.)
    if (ran[0] && ran[1] && !(DifferenceDb(reference[1], tc[1], reference[0], tc[0]) <= -120)) {
      disagreeing << "  " << e.uri << "\n";
      continue;
    }
    if (known.count(e.uri)) {
      disagreeing << "  " << e.uri << " (" << known.at(e.uri) << ")\n";
      continue;
    }
    failures << e.uri << ": lv2apply " << db[0] << " dB, FFmpeg " << db[1] << " dB\n";
  }
  std::printf("compared with lv2apply: %zu, with FFmpeg: %zu effects; %zu the same within -120 dB; where the two "
              "hosts disagree with each other as well, or listed:\n%s",
              compared[0], compared[1], agreed, disagreeing.str().c_str());
  EXPECT_GT(compared[0], 150u);
  EXPECT_GT(compared[1], 200u);
  EXPECT_EQ(failures.str(), "");
}

// The scan lists LV2 plug-ins from their data without loading their code (a plug-in that would
// crash as it is made is listed all the same), each with its URI, and what cannot be hosted
// with the reason; a second scan takes them from the cache.
TEST(LV2Effects, TheScanListsPluginsFromTheirDataWithoutLoadingThem) {
  TempDir dir;
  const std::string folder = dir / "lv2";
  fs::create_directories(folder);
  fs::copy(kBundle, folder + "/qxtest.lv2", fs::copy_options::recursive);
  const FaultEnv crashIfLoaded("crash-open");
  const std::string scan = "XDG_CACHE_HOME=" + Quote(dir / "cache") + " " + kRender +
                           " --list-plugins --json --plugin-folder " + Quote(folder) + " 2>/dev/null";
  auto entry = [](const std::string& json, const std::string& id) {
    const size_t at = json.find("\"id\":\"" + id + "\"");
    return at == std::string::npos ? std::string() : json.substr(at, json.find('\n', at) - at);
  };
  for (const char* pass : {"\"cached\":false", "\"cached\":true"}) {
    const std::string json = Capture(scan);
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"urn:quillmox:test:gain",
         {"\"format\":\"LV2\"", "\"name\":\"Quillmox Test Gain LV2\"", "\"vendor\":\"Quillmox Tests\"", "\"status\":\"ok\"",
          "\"inputs\":2", "\"outputs\":2"}},
        {"urn:quillmox:test:mono", {"\"status\":\"ok\"", "\"mono\":true"}},
        {"urn:quillmox:test:cv", {"\"status\":\"ok\"", "\"mono\":true"}},  // CV ports are fed
    };
    for (const auto& [id, has] : cases) {
      const std::string line = entry(json, id);
      ASSERT_FALSE(line.empty()) << id << " not listed:\n" << json;
      for (const auto& h : has) EXPECT_NE(line.find(h), std::string::npos) << h << " in " << line;
      EXPECT_NE(line.find(pass), std::string::npos) << line;
    }
  }
}


// The plug-in's own X11 UI opens inside our window, in this process and in the effect's: it
// draws, a value set in our parameter list reaches it, and what it writes reaches the effect.
TEST(LV2Effects, AnX11UIShowsInOurWindowAndValuesGoBothWays) {
  Xvfb display;
  QX_REQUIRE(display.Ok(), "Xvfb could not be started");
  using namespace std::chrono_literals;
  auto exercise = [](TALVSTBasicHost& host, XlibWindowFactory& windows, TSLMainLoop& loop) {
    ASSERT_TRUE(host.Editor().Available());
    ASSERT_TRUE(host.Editor().Show());
    ASSERT_NE(windows.last, nullptr);
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    const Window ours = static_cast<Window>(windows.last->Handle());
    Window ui = 0;
    loop.RunUntil([&] { return (ui = UiWindow(d, ours)) != 0 && Property(d, ui, "QX_GAIN") == "1.0000"; }, 5s);
    EXPECT_EQ(Property(d, ui, "QX_GAIN"), "1.0000") << "the UI heard the gain";
    EXPECT_EQ(windows.last->width, 240) << "our window took the size the UI asked for";
    // A UI that does not say its size is fixed may be resized by the person: its own window
    // follows ours.
    ASSERT_TRUE(windows.last->OnCanResize) << "the window is not locked to the UI's first size";
    int width = 300, height = 180;
    windows.last->OnCanResize(width, height);
    int uiWidth = 0, uiHeight = 0;
    loop.RunUntil([&] { return X11WindowSize(ui, uiWidth, uiHeight) && uiWidth == 300 && uiHeight == 180; }, 5s);
    EXPECT_EQ(uiWidth, 300);
    EXPECT_EQ(uiHeight, 180);
    loop.RunUntil([&] { return windows.last->DistinctColours() > 1; }, 5s);
    EXPECT_GT(windows.last->DistinctColours(), 1u) << "the UI drew nothing in our window";
    std::string error;
    ASSERT_TRUE(host.SetParameter("Gain", "1.5", error)) << error;
    loop.RunUntil([&] { return Property(d, ui, "QX_GAIN") == "1.5000"; }, 5s);
    EXPECT_EQ(Property(d, ui, "QX_GAIN"), "1.5000") << "a value set in our list reached the UI";
    const char* value = "0.25";
    XChangeProperty(d, ui, XInternAtom(d, "QX_SET", False), XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(value), 4);
    XSync(d, False);
    loop.RunUntil([&] { return host.ListParameters()[0].text == "0.25"; }, 5s);
    EXPECT_EQ(host.ListParameters()[0].text, "0.25") << "what the UI wrote reached the effect";
    host.Editor().Hide();
    EXPECT_FALSE(host.Editor().Visible());
    XCloseDisplay(d);
  };
  {
    SCOPED_TRACE("in process");
    XlibWindowFactory windows;
    BasicHostRig<TALLV2Host> rig;
    rig.host.SetPluginId("urn:quillmox:test:gain");
    rig.host.SetFileName(kBundle);
    ASSERT_TRUE(rig.host.Open()) << rig.host.LoadError();
    exercise(rig.host, windows, rig.loop);
    // The value the UI wrote is what the effect plays with.
    rig.host.Prepare(TALWaveFormatExtensible(44100, 2, 16, 3));
    rig.Play(TALWaveFormatExtensible(44100, 2, 16, 3), 4096);
    const auto left = rig.sink.Samples(0);
    ASSERT_GT(left.size(), 564u);
    EXPECT_NEAR(left[564], 0.25 * 500 * 7, 2) << "delayed by 64 frames, times the UI's gain";
    // Atom messages: the UI's float reaches the plug-in's atom input with the next block, and
    // what the plug-in gives out on its atom output (the float doubled) reaches the UI.
    ASSERT_TRUE(rig.host.Editor().Show());
    Display* d = XOpenDisplay(nullptr);
    const Window ui = UiWindow(d, static_cast<Window>(windows.last->Handle()));
    XChangeProperty(d, ui, XInternAtom(d, "QX_ATOM", False), XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>("3"), 1);
    XSync(d, False);
    rig.loop.RunUntil([&] { return Property(d, ui, "QX_ATOM").empty(); }, 5s);
    rig.Play(TALWaveFormatExtensible(44100, 2, 16, 3), 2048);
    rig.loop.RunUntil([&] { return Property(d, ui, "QX_ECHO") == "6.0000"; }, 5s);
    EXPECT_EQ(Property(d, ui, "QX_ECHO"), "6.0000") << "an atom message went to the plug-in and its answer came back";
    rig.host.Editor().Hide();
    XCloseDisplay(d);
  }
  {
    SCOPED_TRACE("in its own process");
    TSLMainLoop loop;
    XlibWindowFactory windows;
    TALEffectProxy proxy;
    proxy.SetPluginId("urn:quillmox:test:gain");
    proxy.SetFileName(kBundle);
    ASSERT_TRUE(proxy.Open()) << proxy.LoadError();
    exercise(proxy, windows, loop);
    proxy.Close();
  }

}

namespace {

// Shows the editor of `host`, whose UI opens a top-level window titled `title`: it draws, (for
// our own UI) values go both ways, and its close by the person is noticed; shown again, then
// hidden.
void ExerciseOwnWindowUi(TALVSTBasicHost& host, TSLMainLoop& loop, Display* d, TFakePointer& person,
                         const std::string& title, bool ours) {
  using namespace std::chrono_literals;
  auto top = [&] { return static_cast<Window>(person.FindTopLevel(title.c_str())); };
  bool closed = false;
  host.Editor().OnUserClosed = [&] { closed = true; };
  ASSERT_TRUE(host.Editor().Available());
  ASSERT_TRUE(host.Editor().Show());
  EXPECT_TRUE(host.Editor().Visible());
  Window w = 0;
  loop.RunUntil([&] { return (w = top()) != 0 && CountColours(d, w) > 1; }, 10s);
  ASSERT_NE(w, 0u) << "no window titled " << title;
  EXPECT_GT(CountColours(d, w), 1u) << "the UI drew nothing";
  if (ours) {
    loop.RunUntil([&] { return Property(d, w, "QX_GAIN") == "1.0000"; }, 5s);
    EXPECT_EQ(Property(d, w, "QX_GAIN"), "1.0000");
    std::string error;
    ASSERT_TRUE(host.SetParameter("Gain", "1.5", error)) << error;
    loop.RunUntil([&] { return Property(d, w, "QX_GAIN") == "1.5000"; }, 5s);
    EXPECT_EQ(Property(d, w, "QX_GAIN"), "1.5000") << "a value set in our list reached the UI";
    XChangeProperty(d, w, XInternAtom(d, "QX_SET", False), XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>("0.25"), 4);
    XSync(d, False);
    loop.RunUntil([&] { return host.ListParameters()[0].text == "0.25"; }, 5s);
    EXPECT_EQ(host.ListParameters()[0].text, "0.25") << "what the UI wrote reached the effect";
  }
  person.CloseAsWindowManager(w);
  loop.RunUntil([&] { return closed; }, 5s);
  EXPECT_TRUE(closed) << "the close of the UI's window was noticed";
  EXPECT_FALSE(host.Editor().Visible());
  // Shown again after that, as the Editor button does.
  ASSERT_TRUE(host.Editor().Show());
  loop.RunUntil([&] { return top() != 0; }, 10s);
  EXPECT_NE(top(), 0u);
  host.Editor().Hide();
  loop.RunUntil([&] { return top() == 0; }, 5s);
  EXPECT_EQ(top(), 0u) << "hidden, the UI's window is gone";
}

}  // namespace

// UIs that do not embed show in a window of their own (an external UI of ours, and one of a
// toolkit no host embeds that shows itself through its show interface, in both modes): they
// draw, values go both ways, and when the person closes their window the editor is closed and
// the host is told.
TEST(LV2Effects, UIsInAWindowOfTheirOwnShowAndTheirCloseIsNoticed) {
  Xvfb display;
  QX_REQUIRE(display.Ok(), "Xvfb could not be started");
  // The windows looked at here belong to other clients and may go between two looks.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  TFakePointer person;
  ASSERT_TRUE(person.Open());
  const std::pair<const char*, const char*> uis[] = {{"urn:quillmox:test:mono", "Quillmox Test External UI"},
                                                     {"urn:quillmox:test:worker", "Quillmox Test Shown UI"}};
  for (const auto& [plugin, title] : uis) {
    {
      SCOPED_TRACE(std::string(title) + " in process");
      BasicHostRig<TALLV2Host> rig;
      rig.host.SetPluginId(plugin);
      rig.host.SetFileName(kBundle);
      ASSERT_TRUE(rig.host.Open()) << rig.host.LoadError();
      ExerciseOwnWindowUi(rig.host, rig.loop, d, person, title, true);
    }
    {
      SCOPED_TRACE(std::string(title) + " in its own process");
      TSLMainLoop loop;
      XlibWindowFactory windows;
      TALEffectProxy proxy;
      proxy.SetPluginId(plugin);
      proxy.SetFileName(kBundle);
      ASSERT_TRUE(proxy.Open()) << proxy.LoadError();
      ExerciseOwnWindowUi(proxy, loop, d, person, title, true);
      proxy.Close();
    }
  }
  XCloseDisplay(d);
}

// Real plug-ins' own UIs in their own process, as Debian builds them: X11 UIs (DPF's, LSP's,
// x42's) draw in our window, a GTK 2 UI (Calf's) in a window of its own whose close is noticed.
// (Their toolkits' threads are not built for the race checker: this test is left out of it.)
TEST(LV2RealUIs, RealPluginsShowTheirOwnUIsInTheirOwnProcess) {
  Xvfb display;
  QX_REQUIRE(display.Ok(), "Xvfb could not be started");
  using namespace std::chrono_literals;
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  TFakePointer person;
  ASSERT_TRUE(person.Open());
  for (const std::string uri : {"http://distrho.sf.net/plugins/3BandEQ", "http://lsp-plug.in/plugins/lv2/compressor_stereo",
                                "http://gareus.org/oss/lv2/fil4#stereo"}) {
    SCOPED_TRACE(uri);
    QX_REQUIRE(!lv2::TLV2World::Get().BundleOf(uri).empty(), "the LV2 plug-in packages are not installed: " + uri);
    TSLMainLoop loop;
    XlibWindowFactory windows;
    TALEffectProxy proxy;
    proxy.SetPluginId(uri);
    proxy.SetFileName(lv2::TLV2World::Get().BundleOf(uri));
    ASSERT_TRUE(proxy.Open()) << proxy.LoadError();
    ASSERT_TRUE(proxy.Editor().Available());
    ASSERT_TRUE(proxy.Editor().Show());
    loop.RunUntil([&] { return windows.last->DistinctColours() > 10; }, 5s);
    EXPECT_GT(windows.last->DistinctColours(), 10u) << "the editor drew nothing in our window";
    EXPECT_GT(windows.last->width, 100);
    proxy.Editor().Hide();
    proxy.Close();
    EXPECT_TRUE(proxy.Ended());
  }
  {
    SCOPED_TRACE("a real GTK 2 UI in its own process");
    const std::string calf = "http://calf.sourceforge.net/plugins/Compressor";
    QX_REQUIRE(!lv2::TLV2World::Get().BundleOf(calf).empty(), "the LV2 plug-in packages are not installed: " + calf);
    TSLMainLoop loop;
    XlibWindowFactory windows;
    TALEffectProxy proxy;
    proxy.SetPluginId(calf);
    proxy.SetFileName(lv2::TLV2World::Get().BundleOf(calf));
    ASSERT_TRUE(proxy.Open()) << proxy.LoadError();
    ExerciseOwnWindowUi(proxy, loop, d, person, "Compressor", false);
    proxy.Close();
    EXPECT_TRUE(proxy.Ended());
  }
  XCloseDisplay(d);
}

// Playing in real time, the worker's work is done on a thread of ours and its answer reaches the
// plug-in with a later block (rendering, it is done at once: see the command's test above).
TEST(LV2Effects, InRealTimeTheWorkerAnswersFromItsOwnThread) {
  using namespace std::chrono_literals;
  BasicHostRig<TALLV2Host> rig;
  rig.host.SetPluginId("urn:quillmox:test:worker");
  rig.host.SetFileName(kBundle);
  ASSERT_TRUE(rig.host.Open()) << rig.host.LoadError();
  ASSERT_TRUE(rig.host.RealTime());
  std::string error;
  ASSERT_TRUE(rig.host.SetParameter("Gain", "0.5n", error)) << error;  // normalised: 1, answered as 0.5
  const TALWaveFormatExtensible format(44100, 2, 16, 3);
  rig.host.Prepare(format);
  double ratio = 0;
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (ratio == 0 && std::chrono::steady_clock::now() < until) {
    rig.sink.Clear();
    rig.Play(format, 2048);
    const auto left = rig.sink.Samples(0);
    ratio = left.size() > 1500 ? double(left[1500]) / double(500 * 7) : 0.0;
    if (ratio == 0) std::this_thread::sleep_for(5ms);
  }
  EXPECT_NEAR(ratio, 0.5, 1e-3) << "the worker's answer reached the plug-in";
}
