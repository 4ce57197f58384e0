// Measurements through the command (the effect in its own process), held to references
// computed here: the analytic response of a known filter, a known delay, plain sines through a
// waveshaper, a compressor's own static curve, and a real equaliser rendered by FFmpeg.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <filesystem>
#include <fstream>

#include "FaultEnv.h"
#include "Measure.h"
#include "TestHelpers.h"

using namespace qx;
using namespace qx::testing;
namespace fs = std::filesystem;

namespace {

const std::string kRender = std::string(QX_BIN_DIR) + "/quillmox-render";
const std::string kClap = std::string(QX_PLUGIN_DIR) + "/qxtest.clap";

std::string ReadText(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The numbers of array `key` in the report, in channel `channel`'s object (0 or 1).
std::vector<double> Array(const std::string& json, const std::string& key, int channel = 0) {
  size_t at = json.find("\"channels\"");
  for (int c = 0; c <= channel && at != std::string::npos; ++c) at = json.find("{\"latency\"", at + 1);
  at = json.find("\"" + key + "\": [", at);
  std::vector<double> out;
  if (at == std::string::npos) return out;
  at = json.find('[', at) + 1;
  const size_t end = json.find(']', at);
  std::stringstream in(json.substr(at, end - at));
  for (std::string item; std::getline(in, item, ',');) out.push_back(item == "null" ? std::nan("") : std::stod(item));
  return out;
}

double Number(const std::string& json, const std::string& key, int channel = 0) {
  size_t at = json.find("\"channels\"");
  for (int c = 0; c <= channel && at != std::string::npos; ++c) at = json.find("{\"latency\"", at + 1);
  at = json.find("\"" + key + "\": ", at);
  return at == std::string::npos ? std::nan("") : std::stod(json.substr(at + key.size() + 4));
}

std::string Measure(const std::string& args, const std::string& report, const std::string& env = "") {
  return Capture((env.empty() ? "" : "env " + env + " ") + kRender + " " + args + " --report " + Quote(report) + " 2>&1; echo rc=$?");
}

std::string Clap(const std::string& id) { return "--effect " + Quote(kClap) + " --plugin-id org.quillmox.test." + id; }

// One cookbook biquad's response at angular frequency w.
std::complex<double> Biquad(const double k[5], double w) {
  const std::complex<double> z1 = std::polar(1.0, -w), z2 = z1 * z1;
  return (k[0] + k[1] * z1 + k[2] * z2) / (1.0 + k[3] * z1 + k[4] * z2);
}

// A sine's amplitude at `hz` in `frames` frames of `x` from `from` (every `step`-th sample),
// through a Blackman-Harris window: what lies beside it leaks in below -92 dB.
double AmplitudeAt(const std::vector<float>& x, size_t from, size_t frames, double hz, double rate, unsigned step = 1) {
  std::complex<double> sum = 0;
  double weights = 0;
  for (size_t i = 0; i < frames; ++i) {
    const double t = 2 * kPi * double(i) / double(frames - 1);
    const double w = 0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) - 0.01168 * std::cos(3 * t);
    sum += w * double(x[(from + i) * step]) * std::polar(1.0, -2 * kPi * hz * double(i) / rate);
    weights += w;
  }
  return 2 * std::abs(sum) / weights;
}

}  // namespace

// A peaking filter (+6 dB at 1 kHz, Q 1) times a 40 Hz high-pass, as the audio EQ cookbook
// gives them: within 0.01 dB and 0.1 degrees of their analytic response, 20 Hz to 20 kHz. At
// +12 dB the sweep at -6 dBFS comes out above full scale: measured in float, it is still exact,
// and the report says the output went over.
TEST(Measure, AKnownFilterMeasuresAsItsAnalyticResponse) {
  TempDir dir;
  const std::pair<double, double> cases[] = {{48000, 6}, {44100, 6}, {96000, 6}, {48000, 12}};
  for (const auto& [rate, peakDb] : cases) {
    SCOPED_TRACE(std::to_string(rate) + " Hz, +" + std::to_string(peakDb) + " dB");
    const std::string said = Measure(Clap("biquad") + " --measure response --rate " + std::to_string(int(rate)), dir / "r.json",
                                     "QXTEST_PEAK_DB=" + std::to_string(peakDb));
    ASSERT_NE(said.find("rc=0"), std::string::npos) << said;
    const std::string json = ReadText(dir / "r.json");
    const auto f = Array(json, "frequency_hz"), mag = Array(json, "magnitude_db"), phase = Array(json, "phase_deg");
    ASSERT_GT(f.size(), 400u);
    EXPECT_EQ(Number(json, "latency"), 0);
    if (peakDb > 6) {
      EXPECT_NE(json.find("\"over_full_scale\": true"), std::string::npos) << json.substr(0, 400);
    }
    double k[2][5];
    double w = 2 * kPi * 1000 / rate, A = std::pow(10, peakDb / 40), alpha = std::sin(w) / 2, a0 = 1 + alpha / A;
    const double peak[5] = {(1 + alpha * A) / a0, -2 * std::cos(w) / a0, (1 - alpha * A) / a0, -2 * std::cos(w) / a0,
                            (1 - alpha / A) / a0};
    w = 2 * kPi * 40 / rate;
    alpha = std::sin(w) / (2 * std::sqrt(0.5));
    a0 = 1 + alpha;
    const double high[5] = {(1 + std::cos(w)) / 2 / a0, -(1 + std::cos(w)) / a0, (1 + std::cos(w)) / 2 / a0,
                            -2 * std::cos(w) / a0, (1 - alpha) / a0};
    std::copy(peak, peak + 5, k[0]);
    std::copy(high, high + 5, k[1]);
    double worstDb = 0, worstDeg = 0;
    for (size_t i = 0; i < f.size(); ++i) {
      if (f[i] > 20000) break;
      const std::complex<double> h = Biquad(k[0], 2 * kPi * f[i] / rate) * Biquad(k[1], 2 * kPi * f[i] / rate);
      worstDb = std::max(worstDb, std::fabs(mag[i] - 20 * std::log10(std::abs(h))));
      double d = phase[i] - std::arg(h) * 180 / kPi;
      d = std::remainder(d, 360.0);
      worstDeg = std::max(worstDeg, std::fabs(d));
    }
    EXPECT_LT(worstDb, 0.01);
    EXPECT_LT(worstDeg, 0.1);
  }
}

// A delay of N frames measures as N exactly; a plug-in that reports another latency is shown up.
TEST(Measure, LatencyIsExactToTheFrameAndAMisreportIsShown) {
  TempDir dir;
  struct Case {
    const char* delay;
    const char* reported;  // nullptr: as it is
    double measured;
    bool mismatch;
  };
  const Case cases[] = {{"100", nullptr, 100, false}, {"333", "300", 333, true}, {"1", nullptr, 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.delay);
    setenv("QXTEST_DELAY", c.delay, 1);
    if (c.reported) setenv("QXTEST_DELAY_REPORT", c.reported, 1);
    const std::string said = Measure(Clap("delay") + " --measure latency", dir / "r.json");
    unsetenv("QXTEST_DELAY");
    unsetenv("QXTEST_DELAY_REPORT");
    ASSERT_NE(said.find("rc=0"), std::string::npos) << said;
    const std::string json = ReadText(dir / "r.json");
    EXPECT_EQ(Number(json, "latency", 0), c.measured) << json.substr(0, 400);
    EXPECT_EQ(Number(json, "latency", 1), c.measured);
    EXPECT_EQ(json.find("\"mismatch\": true") != std::string::npos, c.mismatch) << json.substr(0, 400);
    EXPECT_EQ(said.find("does not match the measured one") != std::string::npos, c.mismatch) << said;
  }
  // Every format's reported latency is read, in both modes (an LV2 plug-in tells it only once
  // it has run), and agrees with the measured one.
  const std::string lv2 = "--effect " + Quote(std::string(QX_PLUGIN_DIR) + "/qxtest.lv2") + " --plugin-id urn:quillmox:test:gain";
  const std::pair<std::string, int> formats[] = {
      {"--effect " + Quote(std::string(QX_PLUGIN_DIR) + "/qxgain.so"), 333},
      {"--effect " + Quote(TestBundle(dir, "qx3split")), 333},
      {lv2, 64},
  };
  for (const auto& [effect, latency] : formats) {
    for (const char* mode : {"", " --in-process"}) {
      SCOPED_TRACE(effect + mode);
      const std::string said = Measure(effect + mode + " --measure latency", dir / "r.json", "QXTEST_LATENCY=333");
      ASSERT_NE(said.find("rc=0"), std::string::npos) << said;
      const std::string json = ReadText(dir / "r.json");
      EXPECT_NE(json.find("\"reported\": " + std::to_string(latency)), std::string::npos) << json.substr(0, 400);
      EXPECT_EQ(Number(json, "latency", 0), latency) << json.substr(0, 400);
      EXPECT_NE(json.find("\"mismatch\": false"), std::string::npos) << json.substr(0, 400);
    }
  }
}

// y = tanh(3x) / 3: its odd harmonics as plain sines through it show them (within 0.25 dB), and
// no even one.
TEST(Measure, HarmonicsOfAWaveshaperMatchPlainSinesThroughIt) {
  TempDir dir;
  const double rate = 48000;
  const std::string said = Measure(Clap("shaper") + " --measure harmonics --measure-level -6", dir / "r.json");
  ASSERT_NE(said.find("rc=0"), std::string::npos) << said;
  const std::string json = ReadText(dir / "r.json");
  const auto f = Array(json, "frequency_hz"), h2 = Array(json, "h2_db"), h3 = Array(json, "h3_db"), h5 = Array(json, "h5_db");
  ASSERT_FALSE(f.empty());
  for (const double hz : {100.0, 1000.0, 3000.0}) {
    SCOPED_TRACE(hz);
    size_t i = 0;
    while (i + 1 < f.size() && std::fabs(f[i + 1] - hz) < std::fabs(f[i] - hz)) ++i;
    const double at = f[i];
    // The same frequency as a plain sine at the same level through the effect, its harmonics
    // read over whole periods.
    const std::string in = dir / "sine.wav", out = dir / "out.wav";
    ASSERT_EQ(Shell("sox -n -r 48000 -c 1 -e floating-point -b 32 " + Quote(in) + " synth 1 sine " + std::to_string(at) +
                    " vol 0.501187"), 0);
    ASSERT_NE(Capture(kRender + " " + Clap("shaper") + " " + Quote(in) + " -o " + Quote(out) + " 2>&1; echo rc=$?").find("rc=0"),
              std::string::npos);
    unsigned channels = 0;
    const auto y = FloatSamples(out, channels);
    ASSERT_EQ(channels, 2u);
    const size_t frames = size_t(std::round(std::round(0.5 * at) / at * rate));  // whole periods, near 0.5 s
    const double a1 = AmplitudeAt(y, 12000, frames, at, rate, 2), a3 = AmplitudeAt(y, 12000, frames, 3 * at, rate, 2),
                 a5 = AmplitudeAt(y, 12000, frames, 5 * at, rate, 2);
    EXPECT_NEAR(h3[i], 20 * std::log10(a3 / a1), 0.25);
    EXPECT_NEAR(h5[i], 20 * std::log10(a5 / a1), 0.25);
    EXPECT_LT(h2[i], -100);
  }
}

// A compressor with a known static curve (threshold -20 dB, ratio 4, knee 6 dB): measured
// within 0.1 dB of it; its attack and release are timed.
TEST(Measure, ACompressorsStaticCurveIsTheOneItIsMadeWith) {
  TempDir dir;
  const std::string said = Measure(Clap("comp") + " --measure dynamics", dir / "r.json");
  ASSERT_NE(said.find("rc=0"), std::string::npos) << said;
  const std::string json = ReadText(dir / "r.json");
  const auto in = Array(json, "input_dbfs"), out = Array(json, "output_dbfs");
  ASSERT_EQ(in.size(), 81u);
  ASSERT_EQ(out.size(), 81u);
  double worst = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    const double over = in[i] + 20;
    double gain = 0;
    if (2 * std::fabs(over) <= 6) gain = (0.25 - 1) * (over + 3) * (over + 3) / 12;
    else if (2 * over > 6) gain = (0.25 - 1) * over;
    worst = std::max(worst, std::fabs(out[i] - (in[i] + gain)));
  }
  EXPECT_LT(worst, 0.1);
  EXPECT_GT(Number(json, "attack_ms"), 1);
  EXPECT_GT(Number(json, "release_ms"), Number(json, "attack_ms")) << "its release is the slower";
}

// A Debian equaliser (swh's single band parametric, an LV2 plug-in) measures the same through
// us as the same sweep rendered by FFmpeg's own LV2 filter running it (within 0.05 dB).
TEST(Measure, ARealEqualiserMeasuresAsThroughFfmpeg) {
  TempDir dir;
  const std::string uri = "http://plugin.org.uk/swh-plugins/singlePara";
  // (Its bandwidth stays at its default, 1 octave: "1" on the command line is the normalised top.)
  const std::string said = Measure("--effect " + uri + " --set 'Gain (dB)=6' --set 'Frequency (Hz)=1000' --measure response",
                                   dir / "r.json");
  ASSERT_NE(said.find("rc=0"), std::string::npos) << said;
  const std::string json = ReadText(dir / "r.json");
  const auto f = Array(json, "frequency_hz"), mag = Array(json, "magnitude_db");
  ASSERT_GT(f.size(), 400u);
  // The reference: our sweep as a file, through ffmpeg, analysed as ours is.
  const measure::TSweep sweep = measure::TSweep::Make(48000, measure::TRequest{}.sweepSeconds);
  const double amplitude = std::pow(10.0, -6.0 / 20);
  std::vector<double> x = sweep.Signal(amplitude);
  x.resize(x.size() + 2 * 48000, 0.0);
  {
    std::ofstream raw(dir / "sweep.f32", std::ios::binary);
    for (double v : x) {
      const float s = static_cast<float>(v);
      raw.write(reinterpret_cast<const char*>(&s), sizeof s);
    }
  }
  ASSERT_EQ(Shell("sox -t f32 -r 48000 -c 1 " + Quote(dir / "sweep.f32") + " " + Quote(dir / "sweep.wav")), 0);
  ASSERT_EQ(Shell("ffmpeg -nostdin -y -loglevel error -i " + Quote(dir / "sweep.wav") +
                  " -af \"lv2=p=http\\\\\\\\://plugin.org.uk/swh-plugins/singlePara:c=gain=6|fc=1000|bw=1\" -c:a pcm_f32le " +
                  Quote(dir / "ffmpeg.wav")),
            0);
  unsigned channels = 0;
  const auto y = FloatSamples(dir / "ffmpeg.wav", channels);
  ASSERT_EQ(channels, 1u);
  std::vector<double> output(y.begin(), y.end());
  output.resize(x.size(), 0.0);
  measure::TChannelReport theirs;
  measure::AnalyseResponse(sweep, measure::Deconvolve(sweep, amplitude, output), theirs);
  ASSERT_EQ(theirs.frequency.size(), f.size());
  double worst = 0, boost = -100;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] > 20000) break;
    worst = std::max(worst, std::fabs(mag[i] - theirs.magnitudeDb[i]));
    boost = std::max(boost, mag[i]);
  }
  EXPECT_LT(worst, 0.05);
  EXPECT_NEAR(boost, 6, 0.5) << "the band's boost is there";
}

// Every format the host loads is measured the same way (through the one effect interface).
TEST(Measure, EveryFormatIsMeasured) {
  TempDir dir;
  const std::pair<std::string, double> cases[] = {
      {"--effect " + Quote(std::string(QX_PLUGIN_DIR) + "/qxgain.so"), 0},
      {"--effect " + Quote(TestBundle(dir, "qx3split", "Split")), 0},
      {"--effect " + Quote(QX_LV2_BUNDLE) + " --plugin-id urn:quillmox:test:gain", 64},
      {Clap("gain"), 64},
  };
  for (const auto& [effect, latency] : cases) {
    SCOPED_TRACE(effect);
    const std::string said = Measure(effect + " --measure response,latency", dir / "r.json");
    ASSERT_NE(said.find("rc=0"), std::string::npos) << said;
    const std::string json = ReadText(dir / "r.json");
    EXPECT_EQ(Number(json, "latency"), latency);
    const auto mag = Array(json, "magnitude_db");
    ASSERT_GT(mag.size(), 400u);
    EXPECT_TRUE(std::all_of(mag.begin(), mag.end(), [](double v) { return std::isfinite(v); }));
  }
}

// The command: a report as JSON any tool reads, the plot as SVG; a bad request, a plug-in that
// crashes while measured: said, with their exit codes.
TEST(Measure, TheCommandWritesItsReportAndSaysWhatWentWrong) {
  TempDir dir;
  const std::string said = Capture(kRender + " " + Clap("gain") + " --measure all --report " + Quote(dir / "r.json") +
                                   " --plot " + Quote(dir / "r.svg") + " 2>&1; echo rc=$?");
  ASSERT_NE(said.find("rc=0"), std::string::npos) << said;
  EXPECT_NE(said.find("channel 1: latency 64 frames"), std::string::npos) << said;
  EXPECT_EQ(Shell("python3 -m json.tool " + Quote(dir / "r.json")), 0) << "the report is JSON";
  const std::string json = ReadText(dir / "r.json");
  EXPECT_NE(json.find("\"id\": \"org.quillmox.test.gain\""), std::string::npos);
  EXPECT_NE(json.find("\"version\": \"1.0\""), std::string::npos) << "the plug-in's own version";
  EXPECT_NE(json.find("\"name\": \"Gain\", \"text\": \"1.000\""), std::string::npos) << "its settings";
  EXPECT_NE(json.find("\"reported\": 64"), std::string::npos);
  EXPECT_NE(ReadText(dir / "r.svg").find("<polyline"), std::string::npos);
  const std::string bad = Capture(kRender + " " + Clap("gain") + " --measure colour 2>&1; echo rc=$?");
  EXPECT_NE(bad.find("\"colour\" is not a measurement"), std::string::npos) << bad;
  EXPECT_NE(bad.find("rc=1"), std::string::npos) << bad;
  FaultEnv crash("crash-process", 5);
  const std::string crashed = Capture(kRender + " " + Clap("gain") + " --measure response 2>&1; echo rc=$?");
  EXPECT_NE(crashed.find("the measurement failed: the effect stopped: it crashed"), std::string::npos) << crashed;
  EXPECT_NE(crashed.find("rc=4"), std::string::npos) << crashed;
}

// What cannot be measured is refused with the reason and a failing exit, never reported as a
// curve: an output that is not a number (from the start, or once measuring), an output that is
// the same whatever goes in (the test gain at nothing mutes it), an effect without audio ports.
TEST(Measure, WhatCannotBeMeasuredIsRefused) {
  TempDir dir;
  const std::string gain = "--effect " + Quote(std::string(QX_PLUGIN_DIR) + "/qxgain.so");
  struct Case {
    std::string args, env, said, rc;
  };
  const Case cases[] = {
      {gain, "QXTEST_FAULT=nan QXTEST_FAULT_AFTER=0", "the measurement could not start: the effect's output was not a number",
       "rc=1"},
      {gain, "QXTEST_FAULT=nan QXTEST_FAULT_AFTER=150", "the measurement failed: the effect's output was not a number", "rc=1"},
      {gain + " --set 0=0n", "", "the measurement failed: the effect's output does not depend on its input", "rc=1"},
      // No audio ports: not an effect, refused as it loads.
      {"--effect " + Quote(TestBundle(dir, "qx3noaudio", "NoAudio")), "", "has no audio input: it is not an effect", "rc=1"},
  };
  for (const auto& c : cases) {
    for (const char* mode : {"", " --in-process"}) {
      SCOPED_TRACE(c.args + mode + " " + c.env);
      const std::string said =
          Capture((c.env.empty() ? "" : "env " + c.env + " ") + kRender + " " + c.args + mode + " --measure response 2>&1; echo rc=$?");
      EXPECT_NE(said.find(c.said), std::string::npos) << said;
      EXPECT_NE(said.find(c.rc), std::string::npos) << said;
      EXPECT_EQ(said.find("response "), std::string::npos) << "no curve: " << said;
    }
  }
}
