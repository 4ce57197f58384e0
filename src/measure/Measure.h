#pragma once

// What an effect does, measured from its output for test signals: the signals (a synchronized
// exponential sweep, stepped sines, a level step, silence, high sines) and their analysis
// (impulse response, magnitude, phase, group delay, latency, harmonic responses, static curve,
// attack and release, noise and aliasing). Nothing here knows how the signals reach the effect:
// the caller renders them (TProcess) and gets a report.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qx::measure {

// The kinds of measurement, as the command line names them.
enum TWhat : uint32_t { kResponse = 1, kHarmonics = 2, kDynamics = 4, kLatency = 8, kNoise = 16, kAll = 31 };
// "response,harmonics" -> bits; 0 with `error` set for a word that names none.
uint32_t ParseWhat(const std::string& list, std::string& error);

// A synchronized exponential sweep (the phase of every frequency is the same at its start, so
// the harmonic responses separate in time and keep their phase): from f1 to f2 over about
// `seconds`, x(t) = sin(2 pi f1 L (exp(t / L) - 1)).
struct TSweep {
  uint32_t rate = 48000;
  double f1 = 10, f2 = 20000, L = 0;
  size_t frames = 0;
  static TSweep Make(uint32_t rate, double seconds);
  std::vector<double> Signal(double amplitude) const;
  // Where the k-th harmonic's response lies before the linear one (seconds): L ln k.
  double HarmonicAdvance(int k) const;
};

// A render of test signals through the effect: `input` (one signal, the same on every channel)
// in, each channel's output back, as long as the input. False when the effect failed (`error`).
using TProcess = std::function<bool(const std::vector<double>& input, std::vector<std::vector<double>>& output,
                                    std::string& error)>;

struct TRequest {
  uint32_t what = kAll;
  uint32_t rate = 48000;
  double levelDb = -6;          // of the sweep (harmonics), the high sines
  double dynamicsHz = 1000;     // the stepped sines' frequency
  double sweepSeconds = 6;
  int64_t reportedLatency = -1;  // frames the plug-in says it delays by; -1: it says nothing
};

struct TChannelReport {
  // The frequency axis of the curves below: 1/48 octave from 20 Hz to the sweep's end.
  std::vector<double> frequency;
  std::vector<double> magnitudeDb, phaseDeg, groupDelayMs;  // response, the latency removed from the phase
  int64_t latency = -1;                                     // measured, frames
  // harmonics[k - 2][i]: the k-th harmonic (2..9) of an input at frequency[i], dB relative to
  // the fundamental's output; NaN where k frequency[i] is beyond the sweep's end.
  std::vector<std::vector<double>> harmonicsDb;
  std::vector<double> thdDb;
  std::vector<double> dynamicsInDb, dynamicsOutDb;  // the static curve, dBFS (sine peak)
  double attackMs = -1, releaseMs = -1;
  double noiseDb = -400, peakDb = -400, dcDb = -400;  // the output of silence, dBFS
  std::vector<double> aliasHz, aliasDb;  // high sines: what is neither them nor their harmonics, dB re the sine
};

struct TReport {
  TRequest request;
  std::vector<TChannelReport> channels;
  bool latencyMismatch = false;
  // The largest magnitude the effect gave out over every signal (full scale 1.0): above 1 the
  // output went over 0 dBFS, which a fixed-point output would have clipped.
  double outputPeak = 0;
  std::string note;  // what could not be measured, for the person
};

// Renders the signals `request.what` needs through `process` and analyses them. `progress`
// hears 0..1 as the renders go; false with `error` when a render failed.
bool Run(const TRequest& request, const TProcess& process, TReport& report, std::string& error,
         const std::function<void(double)>& progress = {});

// The analysis steps, for callers that render the signals themselves (a reference host).
// The impulse responses (linear at t >= 0, harmonics wrapped round before it) of `output` for
// `sweep`'s signal at `amplitude`.
std::vector<double> Deconvolve(const TSweep& sweep, double amplitude, const std::vector<double>& output);
void AnalyseResponse(const TSweep& sweep, const std::vector<double>& ir, TChannelReport& out);
void AnalyseHarmonics(const TSweep& sweep, const std::vector<double>& ir, TChannelReport& out);
std::vector<double> LogFrequencies(double from, double to);

// The report as JSON (documented in src/measure/README.md), and its curves as an SVG plot.
std::string ToJson(const TReport& report, const std::string& identity);
std::string ToSvg(const TReport& report, const std::string& title);

}  // namespace qx::measure
