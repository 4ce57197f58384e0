// Renders as exact as the material: float stays float above full scale through every format
// and hosting mode, integer outputs that clip say so, the latency a plug-in reports is taken off
// to the frame, and tails ring on after the input until they die away.
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <tuple>

#include "TestHelpers.h"

using namespace qx::testing;

namespace {

const std::string kRender = std::string(QX_BIN_DIR) + "/quillmox-render";
const std::string kPlugins = QX_PLUGIN_DIR;
const std::string kClap = kPlugins + "/qxtest.clap";

// The samples of a WAV file we wrote: 32-bit float as it is, 16-bit integer over full scale.
std::vector<double> Samples(const std::string& path, unsigned& channels) {
  const WavFile w = ParseWav(path);
  std::vector<double> v;
  channels = w.ok ? w.channels() : 0;
  if (!w.ok) return v;
  const unsigned bytes = w.blockAlign() / std::max(channels, 1u);
  for (size_t i = 0; i + bytes <= w.data.size(); i += bytes) {
    if (bytes == 4) {
      float f;
      std::memcpy(&f, &w.data[i], 4);
      v.push_back(f);
    } else {
      int16_t s;
      std::memcpy(&s, &w.data[i], 2);
      v.push_back(s / 32768.0);
    }
  }
  return v;
}

std::string Render(const std::string& env, const std::string& args, const std::string& in, const std::string& out) {
  return Capture((env.empty() ? "" : "env " + env + " ") + kRender + " " + args + " " + Quote(in) + " -o " + Quote(out) +
                 " 2>&1; echo rc=$?");
}

// ffmpeg's expression source: float files above full scale (sox clips float at 1.0).
void MakeFloat(const std::string& path, const std::string& expr, double seconds) {
  ASSERT_EQ(Shell("ffmpeg -v error -y -f lavfi -i \"aevalsrc=" + expr + "|" + expr + ":d=" + std::to_string(seconds) +
                  ":s=44100\" -c:a pcm_f32le " + Quote(path)),
            0);
}

double MaxDifference(const std::vector<double>& a, const std::vector<double>& b, double scale = 1.0) {
  if (a.size() != b.size()) return HUGE_VAL;
  double worst = 0;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(a[i] - scale * b[i]));
  return worst;
}

struct Format {
  const char* name;
  std::string effect;  // --effect ... (a VST 3 bundle is made in the test's folder)
};

std::vector<Format> Gains(const TempDir& dir) {
  return {{"VST 2", "--effect " + Quote(kPlugins + "/qxgain.so")},
          {"VST 3", "--effect " + Quote(TestBundle(dir, "qx3split"))},
          {"LV2", "--effect " + Quote(kPlugins + "/qxtest.lv2") + " --plugin-id urn:quillmox:test:gain"},
          {"CLAP", "--effect " + Quote(kClap) + " --plugin-id org.quillmox.test.gain"}};
}

const char* const kModes[] = {"", "--in-process"};

}  // namespace

// Gain 0.5 (normalised) is unity in every test gain, 0.125 a quarter, 1 double.
TEST(ExactRender, FloatAboveFullScaleComesThroughEveryFormatAndIntegerClippingIsTold) {
  TempDir dir;
  const std::string hot = dir / "hot.wav", in16 = dir / "in16.wav", out = dir / "out.wav";
  MakeFloat(hot, "2*sin(2*PI*997*t)", 0.5);  // +6 dBFS
  ASSERT_EQ(Shell("sox -n -r 44100 -c 2 -b 16 " + Quote(in16) + " synth 0.5 sine 440 vol 0.75"), 0);
  unsigned ch = 0;
  const auto x = Samples(hot, ch), x16 = Samples(in16, ch);
  for (const Format& f : Gains(dir)) {
    for (const char* mode : kModes) {
      SCOPED_TRACE(std::string(f.name) + " " + mode);
      for (const auto& [set, scale] : {std::pair{"0.5n", 1.0}, std::pair{"0.125n", 0.25}}) {
        const std::string said = Render("", f.effect + " --set 0=" + set + " " + mode, hot, out);
        ASSERT_NE(said.find("rc=0"), std::string::npos) << said;
        EXPECT_NE(said.find("(32-bit float)"), std::string::npos) << said;
        EXPECT_EQ(MaxDifference(Samples(out, ch), x, scale), 0.0) << "x" << scale << "\n" << said;
      }
      // -2.5 dBFS doubled: +3.5 dBFS, kept in float, clipped (and said) in 16 bits.
      std::string said = Render("", f.effect + " --set 0=1n --format f32 " + mode, in16, out);
      ASSERT_NE(said.find("rc=0"), std::string::npos) << said;
      EXPECT_EQ(said.find("clipped"), std::string::npos) << said;
      EXPECT_EQ(MaxDifference(Samples(out, ch), x16, 2.0), 0.0) << said;
      said = Render("", f.effect + " --set 0=1n " + mode, in16, out);
      ASSERT_NE(said.find("rc=0"), std::string::npos) << said;
      EXPECT_NE(said.find("(16-bit integer)"), std::string::npos) << said;
      EXPECT_NE(said.find("the output clipped: "), std::string::npos) << said;
      EXPECT_NE(said.find("(peak +3.52 dBFS)"), std::string::npos) << said;
      EXPECT_NE(said.find("--format f32"), std::string::npos) << said;
      const auto y = Samples(out, ch);
      ASSERT_EQ(y.size(), x16.size());
      double peak = 0;
      for (double v : y) peak = std::max(peak, v);
      EXPECT_EQ(peak, 32767 / 32768.0) << "saturated at full scale";
    }
  }
}

// Output frame k is input frame k, whatever latency the plug-in reports (up to the input's
// whole length, or changing mid-stream), in both modes, with a mono effect doubled for stereo;
// --keep-latency writes it as it comes, the input's end still in it.
TEST(ExactRender, ReportedLatencyIsTakenOffToTheFrame) {
  TempDir dir;
  const std::string in = dir / "in.wav", out = dir / "out.wav";
  MakeFloat(in, "1.5*sin(2*PI*1234*t)*sin(2*PI*3*t)", 1.0);
  unsigned ch = 0;
  const auto x = Samples(in, ch);
  ASSERT_EQ(x.size(), 2u * 44100);
  struct Case {
    std::string name, effect, variable;  // the environment variable that sets the latency
  };
  const Case cases[] = {
      {"VST 2", "--effect " + Quote(kPlugins + "/qxgain.so"), "QXTEST_LATENCY"},
      {"VST 2 mono, doubled", "--effect " + Quote(kPlugins + "/qxmono.so"), "QXTEST_LATENCY"},
      {"VST 3", "--effect " + Quote(TestBundle(dir, "qx3split")), "QXTEST_LATENCY"},
      {"CLAP", "--effect " + Quote(kClap) + " --plugin-id org.quillmox.test.delay", "QXTEST_DELAY"},
      {"LV2 (64 frames)", "--effect " + Quote(kPlugins + "/qxtest.lv2") + " --plugin-id urn:quillmox:test:gain", ""},
  };
  for (const Case& c : cases) {
    for (const int latency : {1, 64, 333, 44100}) {
      if (c.variable.empty() && latency != 64) continue;
      for (const char* mode : kModes) {
        SCOPED_TRACE(c.name + " " + std::to_string(latency) + " " + mode);
        const std::string env = c.variable.empty() ? "" : c.variable + "=" + std::to_string(latency);
        const std::string said = Render(env, c.effect + " " + mode, in, out);
        ASSERT_NE(said.find("rc=0"), std::string::npos) << said;
        EXPECT_NE(said.find("latency: " + std::to_string(latency) + " frames compensated"), std::string::npos) << said;
        EXPECT_EQ(MaxDifference(Samples(out, ch), x), 0.0) << said;
      }
    }
  }
  // A latency that grows mid-stream (from the run at or after frame 20000 on) is followed: the
  // frames the plug-in gives twice go, and the output stays aligned; one that shrinks leaves a
  // gap (what the plug-in skipped) that is silence, and the rest aligned.
  for (const auto& [step, gap] : {std::pair{"20000:1000", 0}, std::pair{"20000:10", 54}}) {
    for (const char* mode : kModes) {
      SCOPED_TRACE(std::string(step) + " " + mode);
      const std::string said = Render(std::string("QXTEST_LATENCY_STEP=") + step, cases[4].effect + " " + mode, in, out);
      ASSERT_NE(said.find("rc=0"), std::string::npos) << said;
      const auto y = Samples(out, ch);
      ASSERT_EQ(y.size(), x.size()) << said;
      size_t wrong = 0, silent = 0;
      for (size_t i = 0; i < y.size(); ++i) {
        if (y[i] == x[i]) continue;
        ++wrong;
        silent += y[i] == 0;
      }
      EXPECT_EQ(wrong, size_t(2 * gap)) << said;
      EXPECT_EQ(silent, wrong) << "only the frames the plug-in skipped are missing";
    }
  }
  const std::string said = Render("QXTEST_LATENCY=333", cases[0].effect + " --keep-latency", in, out);
  ASSERT_NE(said.find("rc=0"), std::string::npos) << said;
  const auto y = Samples(out, ch);
  ASSERT_EQ(y.size(), x.size() + 2 * 333) << "the input's last frame comes out late";
  EXPECT_EQ(MaxDifference(std::vector<double>(y.begin() + 2 * 333, y.end()), x), 0.0);
}

// A feedback echo (2205 frames, each echo half the last) of an impulse near the input's end: its
// echoes come out after the end as far as the last one above the quiet level (-120 dBFS, or the
// output's smallest step), and no further; --tail 0 keeps the input's length, a tail that never
// ends stops at --tail, one the plug-in reports is kept whole.
TEST(ExactRender, TailsRingOnUntilTheyDieAway) {
  TempDir dir;
  const std::string in = dir / "in.wav", out = dir / "out.wav";
  const size_t n = 44100, at = 39690;  // the impulse, 0.1 s before the end
  MakeFloat(in, "if(eq(n\\," + std::to_string(at) + ")\\,1\\,0)", 1.0);
  const std::string echo = "--effect " + Quote(kClap) + " --plugin-id org.quillmox.test.echo";
  struct Case {
    std::string env, args;
    size_t frames;  // the output's length
  };
  const Case cases[] = {
      {"", "", at + 19 * 2205 + 1},                        // 0.5^19 is above 1e-6, 0.5^20 below
      {"", "--format s16", at + 15 * 2205 + 1},             // 0.5^15 is the 16-bit step
      {"", "--tail 0", n},
      {"", "--tail 0.5", n + 22050},                        // cut at the cap
      {"QXTEST_FEEDBACK=1 QXTEST_TAIL=inf", "--tail 2", n + 2 * 44100},
      {"QXTEST_FEEDBACK=0 QXTEST_TAIL=22050", "", n + 22050},  // silent, but reported: kept
  };
  for (const Case& c : cases) {
    for (const char* mode : kModes) {
      SCOPED_TRACE(c.env + " " + c.args + " " + mode);
      const std::string said = Render(c.env, echo + " " + c.args + " " + mode, in, out);
      ASSERT_NE(said.find("rc=0"), std::string::npos) << said;
      unsigned ch = 0;
      const auto y = Samples(out, ch);
      ASSERT_EQ(ch, 2u);
      EXPECT_EQ(y.size() / 2, c.frames) << said;
      if (c.env.empty()) {
        // The echoes where they belong, at their level.
        for (size_t k = 0; at + k * 2205 < y.size() / 2 && k < 12; ++k) {
          EXPECT_NEAR(y[2 * (at + k * 2205)], std::ldexp(1.0, -static_cast<int>(k)), 1.0 / 32768) << k;
        }
      }
    }
  }
}

// The plug-in gets a stream's last block as long as it really is, in every format and both
// hosting modes: padded to a whole block, an effect that works per block (a filter that ramps
// over each) changes the real frames before the padding. After it only whole blocks follow (the
// silence that brings out a latency).
TEST(ExactRender, TheLastBlockIsAsLongAsWhatIsLeft) {
  TempDir dir;
  const std::string in = dir / "in.wav", out = dir / "out.wav", log = dir / "blocks.txt";
  MakeFloat(in, "sin(2*PI*440*t)", 2500 / 44100.0);
  unsigned ch = 0;
  ASSERT_EQ(Samples(in, ch).size(), 2u * 2500);
  for (const Format& f : Gains(dir)) {
    for (const char* mode : kModes) {
      SCOPED_TRACE(std::string(f.name) + " " + mode);
      std::filesystem::remove(log);
      const std::string said = Render("QXTEST_BLOCK_LOG=" + Quote(log), f.effect + " --tail 0 " + mode, in, out);
      ASSERT_NE(said.find("rc=0"), std::string::npos) << said;
      std::vector<long> blocks;
      std::ifstream lines(log);
      for (long n = 0; lines >> n;) blocks.push_back(n);
      // Whole blocks of the host's length, one short block where the input ends, whole ones after.
      ASSERT_GE(blocks.size(), 2u) << said;
      const long block = blocks[0];
      long before = 0;
      size_t k = 0;
      for (; k < blocks.size() && before + block <= 2500; ++k) {
        EXPECT_EQ(blocks[k], block) << "block " << k;
        before += blocks[k];
      }
      ASSERT_LT(k, blocks.size());
      EXPECT_EQ(blocks[k], 2500 - before) << "block " << k << " of " << block;
      for (++k; k < blocks.size(); ++k) EXPECT_EQ(blocks[k], block) << "block " << k;
      EXPECT_EQ(Samples(out, ch).size(), 2u * 2500) << said;
    }
  }
}

// The count of samples that were not numbers is that of the output's samples that were: not of
// the padding, the latency taken off the start, or the quiet tail that is not written.
TEST(ExactRender, TheNaNCountIsThatOfTheOutput) {
  TempDir dir;
  const std::string out = dir / "out.wav";
  for (const long frames : {1L, 240000L}) {
    const std::string in = dir / ("in" + std::to_string(frames) + ".wav");
    MakeFloat(in, "0.5*sin(2*PI*440*t)", double(frames) / 44100);
    for (const char* latency : {"", " QXTEST_LATENCY=333"}) {
      for (const char* mode : kModes) {
        SCOPED_TRACE(std::to_string(frames) + latency + " " + mode);
        const std::string said = Render(std::string("QXTEST_FAULT=nan QXTEST_FAULT_AFTER=0") + latency,
                                        "--effect " + Quote(kPlugins + "/qxgain.so") + " " + mode, in, out);
        ASSERT_NE(said.find("rc=0"), std::string::npos) << said;
        EXPECT_NE(said.find("gave out " + std::to_string(2 * frames) + " samples that were not numbers (NaN or infinite), "
                            "the first at 0.000 s"),
                  std::string::npos)
            << said;
        unsigned ch = 0;
        const auto y = Samples(out, ch);
        EXPECT_EQ(y.size(), size_t(2 * frames)) << said;
        EXPECT_EQ(MaxDifference(y, std::vector<double>(y.size(), 0.0)), 0.0) << "silence in their place";
      }
    }
  }
}

// --set has one meaning in every format and hosting mode: the parameter's own value as it
// shows (a number within its range, a named entry), or a normalised one marked "n"; what is
// out of range or no value of it is refused with the range or an example, and sets nothing.
TEST(SetValues, OneMeaningInEveryFormat) {
  TempDir dir;
  struct Case {
    const char* format;
    std::string set, says;  // the listing's normalised value, or the refusal
    bool ok;
  };
  const Case cases[] = {
      // The VST 2 test gain's own value is its normalised one (0.50 is unity), as it reads it.
      {"VST 2", "0=0.25", "(0.2500)", true},
      {"VST 2", "0=1.5", "is outside the range of \"Gain\"", false},
      {"VST 3", "0=1.5", "(0.7500)", true},
      {"VST 3", "0=3", "does not read \"3\"", false},
      {"LV2", "0=1.5", "(0.7500)", true},
      {"LV2", "0=3", "(from 0 to 2)", false},
      {"LV2", "Mode=Invert", "Invert               (1.0000)", true},
      {"LV2", "Mode=1", "Invert               (1.0000)", true},
      {"CLAP", "0=1.5", "(0.7500)", true},
      {"CLAP", "0=3", "(from 0.000 to 2.000)", false},
      {"CLAP", "Mode=Invert", "Invert               (1.0000)", true},
  };
  for (const Format& f : Gains(dir)) {
    for (const char* mode : kModes) {
      SCOPED_TRACE(std::string(f.name) + " " + mode);
      const auto run = [&](const std::string& set) {
        return Capture(kRender + " " + f.effect + " " + mode + " --set '" + set + "' --list-params 2>&1; echo rc=$?");
      };
      // The same in every format: the marker, its range, words that name no value.
      for (const auto& [set, says, ok] :
           {std::tuple<std::string, std::string, bool>{"0=0.25n", "(0.2500)", true},
            {"0=2n", "is not from 0 to 1", false},
            {"0=banana", "\"banana\" is not a value of \"Gain\"", false},
            {"0=nan", "is not a value of \"Gain\"", false}}) {
        const std::string said = run(set);
        EXPECT_NE(said.find(says), std::string::npos) << set << "\n" << said;
        EXPECT_NE(said.find(ok ? "rc=0" : "rc=1"), std::string::npos) << set << "\n" << said;
        if (!ok) {
          EXPECT_NE(said.find("such as --set 'Gain=0.5n'"), std::string::npos) << said;
        }
      }
      for (const Case& c : cases) {
        if (c.format != std::string(f.name)) continue;
        const std::string said = run(c.set);
        EXPECT_NE(said.find(c.says), std::string::npos) << c.set << "\n" << said;
        EXPECT_NE(said.find(c.ok ? "rc=0" : "rc=1"), std::string::npos) << c.set << "\n" << said;
      }
    }
  }
}
