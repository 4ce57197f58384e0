#include "Measure.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <mutex>
#include <sstream>

#include "JsonText.h"

namespace qx::measure {

namespace {

constexpr double kPi = 3.14159265358979323846;
using cd = std::complex<double>;

// FFTW's planner is not thread-safe; a measurement may run beside other users of this library.
std::mutex& PlannerLock() {
  static std::mutex m;
  return m;
}

size_t Pow2AtLeast(size_t n) {
  size_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

// Real forward transform of `x` zero-padded to `n` (n / 2 + 1 bins).
std::vector<cd> Forward(const std::vector<double>& x, size_t n) {
  std::vector<double> in(n, 0.0);
  std::copy_n(x.begin(), std::min(x.size(), n), in.begin());
  std::vector<cd> out(n / 2 + 1);
  fftw_plan plan;
  {
    const std::lock_guard<std::mutex> lock(PlannerLock());
    plan = fftw_plan_dft_r2c_1d(static_cast<int>(n), in.data(), reinterpret_cast<fftw_complex*>(out.data()), FFTW_ESTIMATE);
  }
  fftw_execute(plan);
  {
    const std::lock_guard<std::mutex> lock(PlannerLock());
    fftw_destroy_plan(plan);
  }
  return out;
}

std::vector<double> Inverse(std::vector<cd> spectrum, size_t n) {
  std::vector<double> out(n);
  fftw_plan plan;
  {
    const std::lock_guard<std::mutex> lock(PlannerLock());
    plan = fftw_plan_dft_c2r_1d(static_cast<int>(n), reinterpret_cast<fftw_complex*>(spectrum.data()), out.data(),
                                FFTW_ESTIMATE);
  }
  fftw_execute(plan);
  {
    const std::lock_guard<std::mutex> lock(PlannerLock());
    fftw_destroy_plan(plan);
  }
  for (double& v : out) v /= static_cast<double>(n);
  return out;
}

double Db(double amplitude) { return amplitude > 0 ? 20 * std::log10(amplitude) : -400; }

// A window from `first` to `last` (inclusive, indices relative to the centre, first <= 0 <=
// last): flat around the centre, half-Hann tapers over the outer `taper` part of each side.
double Taper(long m, long first, long last, double taper) {
  const double side = m < 0 ? static_cast<double>(-first) : static_cast<double>(last);
  if (side <= 0) return 1.0;
  const double at = std::fabs(static_cast<double>(m)) / side;  // 0 at the centre, 1 at the edge
  const double start = 1.0 - taper;
  if (at <= start) return 1.0;
  if (at >= 1.0) return 0.0;
  return 0.5 * (1 + std::cos(kPi * (at - start) / taper));
}

// The transform of the windowed part of `ir` around `centre` (circular) at frequency `f`.
cd WindowedAt(const std::vector<double>& ir, long centre, long first, long last, double taper, double f, uint32_t rate) {
  const long n = static_cast<long>(ir.size());
  const double w = 2 * kPi * f / rate;
  // The phase advances by a fixed rotation per sample: one complex multiply each.
  cd sum = 0, turn = std::polar(1.0, -w), at = std::polar(1.0, -w * static_cast<double>(first));
  for (long m = first; m <= last; ++m) {
    const double v = ir[static_cast<size_t>(((centre + m) % n + n) % n)] * Taper(m, first, last, taper);
    sum += v * at;
    at *= turn;
  }
  return sum;
}

struct TWindow {
  long first, last;
};

double Rms(const std::vector<double>& x, size_t from, size_t to) {
  double s = 0;
  to = std::min(to, x.size());
  if (to <= from) return 0;
  for (size_t i = from; i < to; ++i) s += x[i] * x[i];
  return std::sqrt(s / static_cast<double>(to - from));
}

// The amplitude of `x` (a sine of `hz` whose level changes) over time: demodulated at `hz` and
// averaged over one period centred on each frame, so a change shows within a period and the
// sine itself leaves no ripple.
std::vector<double> Envelope(const std::vector<double>& x, double hz, uint32_t rate) {
  const size_t period = std::max<size_t>(2, static_cast<size_t>(std::lround(rate / hz)));
  std::vector<cd> sum(x.size() + 1, 0.0);
  const double w = 2 * kPi * hz / rate;
  for (size_t i = 0; i < x.size(); ++i) sum[i + 1] = sum[i] + x[i] * std::polar(1.0, -w * static_cast<double>(i));
  std::vector<double> env(x.size(), 0.0);
  for (size_t i = 0; i < x.size(); ++i) {
    const size_t from = i >= period / 2 ? i - period / 2 : 0, to = std::min(x.size(), from + period);
    env[i] = 2 * std::abs(sum[to] - sum[from]) / static_cast<double>(to - from);
  }
  return env;
}

std::vector<double> Sine(double hz, double amplitude, size_t frames, uint32_t rate, double& phase) {
  std::vector<double> x(frames);
  const double step = 2 * kPi * hz / rate;
  for (size_t i = 0; i < frames; ++i) {
    x[i] = amplitude * std::sin(phase);
    phase += step;
  }
  phase = std::fmod(phase, 2 * kPi);
  return x;
}

}  // namespace

uint32_t ParseWhat(const std::string& list, std::string& error) {
  uint32_t what = 0;
  std::stringstream in(list);
  for (std::string word; std::getline(in, word, ',');) {
    if (word == "response") what |= kResponse;
    else if (word == "harmonics") what |= kHarmonics;
    else if (word == "dynamics") what |= kDynamics;
    else if (word == "latency") what |= kLatency;
    else if (word == "noise") what |= kNoise;
    else if (word == "all") what |= kAll;
    else {
      error = "\"" + word + "\" is not a measurement (response, harmonics, dynamics, latency, noise, all)";
      return 0;
    }
  }
  if (!what) error = "no measurement named";
  return what;
}

TSweep TSweep::Make(uint32_t rate, double seconds) {
  TSweep s;
  s.rate = rate;
  s.f1 = 10;
  s.f2 = 0.95 * rate / 2;
  // L a whole number of periods of f1: every harmonic's response then starts in phase.
  s.L = std::max(1.0, std::round(s.f1 * seconds / std::log(s.f2 / s.f1))) / s.f1;
  s.frames = static_cast<size_t>(std::ceil(s.L * std::log(s.f2 / s.f1) * rate));
  return s;
}

std::vector<double> TSweep::Signal(double amplitude) const {
  std::vector<double> x(frames);
  // Short fades: the start of half a period of f1, the end of a few periods of f2.
  const size_t in = static_cast<size_t>(0.5 * rate / f1), out = static_cast<size_t>(std::min(2048.0, 8 * rate / f2));
  for (size_t n = 0; n < frames; ++n) {
    const double t = static_cast<double>(n) / rate;
    double v = amplitude * std::sin(2 * kPi * f1 * L * (std::exp(t / L) - 1));
    if (n < in) v *= 0.5 * (1 - std::cos(kPi * static_cast<double>(n) / static_cast<double>(in)));
    if (n + out > frames) v *= 0.5 * (1 - std::cos(kPi * static_cast<double>(frames - n) / static_cast<double>(out)));
    x[n] = v;
  }
  return x;
}

double TSweep::HarmonicAdvance(int k) const { return L * std::log(static_cast<double>(k)); }

std::vector<double> LogFrequencies(double from, double to) {
  std::vector<double> f;
  for (double v = from; v <= to * (1 + 1e-9); v *= std::pow(2.0, 1.0 / 48)) f.push_back(v);
  return f;
}

std::vector<double> Deconvolve(const TSweep& sweep, double amplitude, const std::vector<double>& output) {
  const std::vector<double> x = sweep.Signal(amplitude);
  const size_t n = Pow2AtLeast(2 * std::max(output.size(), x.size()));
  const auto X = Forward(x, n), Y = Forward(output, n);
  double peak = 0;
  for (const cd& v : X) peak = std::max(peak, std::norm(v));
  std::vector<cd> H(X.size());
  const double binHz = static_cast<double>(sweep.rate) / static_cast<double>(n);
  for (size_t k = 0; k < X.size(); ++k) {
    // Outside the sweep's band there is nothing to divide by: rolled off to nothing there.
    const double f = static_cast<double>(k) * binHz;
    double band = 1;
    // The low edge is wide and below the sweep's start: a narrow one rings for long, and the
    // window around the impulse, which cannot be longer than the gap to the second
    // harmonic's response, would cut that ringing off and leave ripple near 20 Hz.
    if (f < 0.2 * sweep.f1) band = 0;
    else if (f < sweep.f1) band = 0.5 * (1 - std::cos(kPi * (f - 0.2 * sweep.f1) / (0.8 * sweep.f1)));
    const double top = std::min(sweep.rate / 2.0, sweep.f2 * 1.02);
    if (f > top) band = 0;
    else if (f > sweep.f2) band *= 0.5 * (1 + std::cos(kPi * (f - sweep.f2) / (top - sweep.f2)));
    H[k] = band == 0 ? cd(0) : band * Y[k] * std::conj(X[k]) / (std::norm(X[k]) + 1e-14 * peak);
  }
  return Inverse(std::move(H), n);
}

namespace {

// The linear response's window: from just after the second harmonic's response to well past
// the peak; the part before the peak is kept (an equaliser's response starts before it).
TWindow LinearWindow(const TSweep& s, const std::vector<double>& ir) {
  const long gap = static_cast<long>(s.HarmonicAdvance(2) * s.rate);
  const long before = std::min<long>(gap / 2, static_cast<long>(1.0 * s.rate));
  const long after = std::min<long>(static_cast<long>(ir.size() / 4), static_cast<long>(1.0 * s.rate));
  return {-before, after};
}

int64_t PeakOf(const std::vector<double>& ir) {
  size_t best = 0;
  for (size_t i = 1; i < ir.size() / 2; ++i) {
    if (std::fabs(ir[i]) > std::fabs(ir[best])) best = i;
  }
  return static_cast<int64_t>(best);
}

}  // namespace

void AnalyseResponse(const TSweep& s, const std::vector<double>& ir, TChannelReport& out) {
  out.latency = PeakOf(ir);
  out.frequency = LogFrequencies(20, s.f2 / 1.02);
  const TWindow w = LinearWindow(s, ir);
  out.magnitudeDb.clear();
  out.phaseDeg.clear();
  out.groupDelayMs.clear();
  std::vector<double> phase;
  for (double f : out.frequency) {
    const cd h = WindowedAt(ir, static_cast<long>(out.latency), w.first, w.last, 0.2, f, s.rate);
    out.magnitudeDb.push_back(Db(std::abs(h)));
    phase.push_back(std::arg(h));
  }
  // Unwrapped from the lowest frequency up; group delay from the slope between neighbours,
  // with the latency the phase was measured without.
  for (size_t i = 1; i < phase.size(); ++i) {
    while (phase[i] - phase[i - 1] > kPi) phase[i] -= 2 * kPi;
    while (phase[i] - phase[i - 1] < -kPi) phase[i] += 2 * kPi;
  }
  for (size_t i = 0; i < phase.size(); ++i) {
    out.phaseDeg.push_back(phase[i] * 180 / kPi);
    const size_t a = i == 0 ? 0 : i - 1, b = i + 1 < phase.size() ? i + 1 : i;
    const double dw = 2 * kPi * (out.frequency[b] - out.frequency[a]);
    const double slope = dw > 0 ? -(phase[b] - phase[a]) / dw : 0;
    out.groupDelayMs.push_back(1000 * (slope + static_cast<double>(out.latency) / s.rate));
  }
}

void AnalyseHarmonics(const TSweep& s, const std::vector<double>& ir, TChannelReport& out) {
  if (out.frequency.empty()) AnalyseResponse(s, ir, out);
  out.harmonicsDb.assign(8, std::vector<double>(out.frequency.size(), std::nan("")));
  std::vector<double> power(out.frequency.size(), 0.0), fundamental(out.frequency.size());
  for (size_t i = 0; i < out.frequency.size(); ++i) fundamental[i] = std::pow(10.0, out.magnitudeDb[i] / 20);
  for (int k = 2; k <= 9; ++k) {
    const double at = s.HarmonicAdvance(k) * s.rate;
    const long centre = static_cast<long>(out.latency) - std::lround(at);
    const long later = std::lround((at - s.HarmonicAdvance(k - 1) * s.rate) / 2);
    const long earlier = std::lround((s.HarmonicAdvance(k + 1) * s.rate - at) / 2);
    for (size_t i = 0; i < out.frequency.size(); ++i) {
      const double f = out.frequency[i];
      if (k * f >= s.f2) continue;
      // Windowed by the frequency it is read at (40 of its periods, within the gap to the
      // neighbours): a harmonic's response is short, and what else lies in the gap (the
      // aliases of higher harmonics, swept the other way, spread out) stays out.
      const long span = std::lround(40.0 * s.rate / (k * f));
      const cd hk = WindowedAt(ir, centre, -std::min(earlier, span), std::min(later, span), 0.3, k * f, s.rate);
      const double rel = std::abs(hk) / std::max(fundamental[i], 1e-30);
      out.harmonicsDb[static_cast<size_t>(k - 2)][i] = Db(rel);
      power[i] += rel * rel;
    }
  }
  out.thdDb.clear();
  for (double p : power) out.thdDb.push_back(p > 0 ? 10 * std::log10(p) : -400);
}

namespace {

// The static curve: stepped sines from -80 to 0 dBFS, each level held until the effect has
// settled, then measured; and a level step (-40, -10, -40 dBFS) for the attack and release.
bool MeasureDynamics(const TRequest& r, const TProcess& process, int64_t latency, TReport& report, std::string& error) {
  const double hz = r.dynamicsHz;
  const size_t settle = static_cast<size_t>(0.3 * r.rate);
  // A whole number of periods measured (as near as the rate allows).
  const size_t window = static_cast<size_t>(std::lround(std::max(1.0, std::round(0.1 * hz)) / hz * r.rate));
  std::vector<double> input;
  double phase = 0;
  for (int db = -80; db <= 0; ++db) {
    const auto part = Sine(hz, std::pow(10.0, db / 20.0), settle + window, r.rate, phase);
    input.insert(input.end(), part.begin(), part.end());
  }
  const size_t steps = input.size();
  // The level step after it.
  const size_t hold = r.rate;
  for (double db : {-40.0, -10.0, -40.0, -40.0}) {
    const auto part = Sine(hz, std::pow(10.0, db / 20.0), hold, r.rate, phase);
    input.insert(input.end(), part.begin(), part.end());
  }
  input.resize(input.size() + static_cast<size_t>(std::max<int64_t>(latency, 0)) + r.rate / 10, 0.0);
  std::vector<std::vector<double>> output;
  if (!process(input, output, error)) return false;
  const size_t lag = static_cast<size_t>(std::max<int64_t>(latency, 0));
  for (size_t c = 0; c < output.size(); ++c) {
    TChannelReport& ch = report.channels[c];
    ch.dynamicsInDb.clear();
    ch.dynamicsOutDb.clear();
    for (int db = -80, step = 0; db <= 0; ++db, ++step) {
      const size_t from = lag + static_cast<size_t>(step) * (settle + window) + settle;
      ch.dynamicsInDb.push_back(db);
      ch.dynamicsOutDb.push_back(Db(std::sqrt(2.0) * Rms(output[c], from, from + window)));
    }
    // Attack: from the step up to where the output level has made 90 % of its way from just
    // after the step to where it settles; release alike after the step down.
    const std::vector<double> env =
        Envelope(std::vector<double>(output[c].begin() + static_cast<long>(lag + steps),
                                     output[c].begin() + static_cast<long>(lag + steps + 4 * hold)),
                 hz, r.rate);
    auto timeTo = [&](size_t start, size_t end) -> double {
      const size_t skip = static_cast<size_t>(std::lround(r.rate / hz));  // the envelope's own period
      const double first = Db(env[start + skip]);
      double last = 0;
      const size_t tailFrom = end - static_cast<size_t>(0.1 * r.rate);
      for (size_t i = tailFrom; i < end; ++i) last += Db(env[i]);
      last /= static_cast<double>(end - tailFrom);
      if (std::fabs(first - last) < 0.5) return 0;  // no dynamic action: nothing to time
      for (size_t i = start + skip; i < end; ++i) {
        if (std::fabs(Db(env[i]) - last) <= 0.1 * std::fabs(first - last)) {
          return 1000.0 * static_cast<double>(i - start) / r.rate;
        }
      }
      return 1000.0 * static_cast<double>(end - start) / r.rate;
    };
    ch.attackMs = timeTo(hold, 2 * hold);
    ch.releaseMs = timeTo(2 * hold, 4 * hold);
  }
  return true;
}

bool MeasureNoise(const TRequest& r, const TProcess& process, int64_t latency, TReport& report, std::string& error) {
  const size_t lag = static_cast<size_t>(std::max<int64_t>(latency, 0));
  std::vector<std::vector<double>> output;
  std::vector<double> silence(2 * r.rate + lag, 0.0);
  if (!process(silence, output, error)) return false;
  for (size_t c = 0; c < output.size(); ++c) {
    TChannelReport& ch = report.channels[c];
    const size_t from = lag + r.rate / 10;
    double dc = 0, peak = 0;
    for (size_t i = from; i < output[c].size(); ++i) {
      dc += output[c][i];
      peak = std::max(peak, std::fabs(output[c][i]));
    }
    dc /= static_cast<double>(output[c].size() - from);
    ch.noiseDb = Db(Rms(output[c], from, output[c].size()));
    ch.peakDb = Db(peak);
    ch.dcDb = Db(std::fabs(dc));
    ch.aliasHz.clear();
    ch.aliasDb.clear();
  }
  // High sines: what comes out that is neither the sine nor one of its harmonics below
  // Nyquist (aliases fold back between them), relative to the sine.
  const double nyquist = r.rate / 2.0;
  const size_t n = 1 << 15;
  const double binHz = static_cast<double>(r.rate) / static_cast<double>(n);
  for (double asked : {10000.0, 15000.0, 20000.0}) {
    if (asked >= 0.9 * nyquist) continue;
    // On a bin of the analysis: a whole number of periods in it, so nothing leaks from the
    // sine into the bins measured (no window needed).
    const double hz = std::round(asked / binHz) * binHz;
    double phase = 0;
    std::vector<double> in = Sine(hz, std::pow(10.0, r.levelDb / 20.0), r.rate / 2 + n + lag, r.rate, phase);
    if (!process(in, output, error)) return false;
    for (size_t c = 0; c < output.size(); ++c) {
      const std::vector<double> part(output[c].end() - static_cast<long>(n), output[c].end());
      const auto spectrum = Forward(part, n);
      double sine = 0, other = 0;
      for (size_t k = 2; k < spectrum.size(); ++k) {
        const double f = static_cast<double>(k) * binHz, e = std::norm(spectrum[k]);
        bool harmonic = false;
        for (int h = 2; h * hz < nyquist && !harmonic; ++h) harmonic = std::fabs(f - h * hz) <= 1.5 * binHz;
        if (std::fabs(f - hz) <= 1.5 * binHz) sine += e;
        else if (!harmonic) other += e;
      }
      report.channels[c].aliasHz.push_back(asked);
      report.channels[c].aliasDb.push_back(sine > 0 && other > 0 ? 10 * std::log10(other / sine) : -400);
    }
  }
  return true;
}

}  // namespace

bool Run(const TRequest& r, const TProcess& process, TReport& report, std::string& error,
         const std::function<void(double)>& progress) {
  report = {};
  report.request = r;
  auto told = [&](double part) {
    if (progress) progress(part);
  };
  told(0);
  int64_t latency = r.reportedLatency > 0 ? r.reportedLatency : 0;
  if (r.what & (kResponse | kHarmonics | kLatency | kDynamics)) {
    const TSweep sweep = TSweep::Make(r.rate, r.sweepSeconds);
    const double amplitude = std::pow(10.0, r.levelDb / 20.0);
    std::vector<double> input = sweep.Signal(amplitude);
    // Room after the sweep for the effect's latency and its response to die away.
    input.resize(input.size() + 2 * r.rate, 0.0);
    std::vector<std::vector<double>> output;
    if (!process(input, output, error)) return false;
    report.channels.resize(output.size());
    for (size_t c = 0; c < output.size(); ++c) {
      const auto ir = Deconvolve(sweep, amplitude, output[c]);
      AnalyseResponse(sweep, ir, report.channels[c]);
      if (r.what & kHarmonics) AnalyseHarmonics(sweep, ir, report.channels[c]);
    }
    latency = report.channels.empty() ? 0 : report.channels[0].latency;
    for (const auto& ch : report.channels) {
      if (r.reportedLatency >= 0 && ch.latency != r.reportedLatency) report.latencyMismatch = true;
    }
    if (!(r.what & (kResponse | kHarmonics | kLatency))) {
      for (auto& ch : report.channels) {
        TChannelReport only;
        only.latency = ch.latency;
        ch = std::move(only);
      }
    }
  }
  told(0.4);
  if (r.what & kDynamics) {
    if (report.channels.empty()) report.channels.resize(2);
    if (!MeasureDynamics(r, process, latency, report, error)) return false;
  }
  told(0.8);
  if (r.what & kNoise) {
    if (report.channels.empty()) report.channels.resize(2);
    if (!MeasureNoise(r, process, latency, report, error)) return false;
  }
  told(1);
  return true;
}

// ---- the report as JSON and SVG ----

namespace {

std::string Num(double v) {
  if (!std::isfinite(v)) return "null";
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", v);
  return text;
}

std::string List(const std::vector<double>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + Num(v[i]);
  return s + "]";
}

}  // namespace

std::string ToJson(const TReport& report, const std::string& identity) {
  const TRequest& r = report.request;
  std::string s = "{\n  \"format\": \"quillmox-measurement\",\n  \"version\": 1,\n";
  s += "  \"effect\": " + (identity.empty() ? std::string("{}") : identity) + ",\n";
  s += "  \"rate\": " + std::to_string(r.rate) + ",\n  \"level_dbfs\": " + Num(r.levelDb) + ",\n";
  s += "  \"latency\": {\"reported\": " + (r.reportedLatency >= 0 ? std::to_string(r.reportedLatency) : "null") +
       ", \"mismatch\": " + (report.latencyMismatch ? "true" : "false") + "},\n";
  s += "  \"output_peak_dbfs\": " + Num(report.outputPeak > 0 ? 20 * std::log10(report.outputPeak) : -400) +
       ", \"over_full_scale\": " + (report.outputPeak > 1.0 ? "true" : "false") + ",\n";
  s += "  \"channels\": [";
  for (size_t c = 0; c < report.channels.size(); ++c) {
    const TChannelReport& ch = report.channels[c];
    s += c ? ",\n    {" : "\n    {";
    s += "\"latency\": " + (ch.latency >= 0 ? std::to_string(ch.latency) : "null");
    if (!ch.magnitudeDb.empty()) {
      s += ",\n     \"response\": {\"frequency_hz\": " + List(ch.frequency) + ",\n       \"magnitude_db\": " +
           List(ch.magnitudeDb) + ",\n       \"phase_deg\": " + List(ch.phaseDeg) + ",\n       \"group_delay_ms\": " +
           List(ch.groupDelayMs) + "}";
    }
    if (!ch.harmonicsDb.empty()) {
      s += ",\n     \"harmonics\": {\"frequency_hz\": " + List(ch.frequency);
      for (size_t k = 0; k < ch.harmonicsDb.size(); ++k) s += ",\n       \"h" + std::to_string(k + 2) + "_db\": " + List(ch.harmonicsDb[k]);
      s += ",\n       \"thd_db\": " + List(ch.thdDb) + "}";
    }
    if (!ch.dynamicsInDb.empty()) {
      s += ",\n     \"dynamics\": {\"frequency_hz\": " + Num(r.dynamicsHz) + ", \"input_dbfs\": " + List(ch.dynamicsInDb) +
           ",\n       \"output_dbfs\": " + List(ch.dynamicsOutDb) + ", \"attack_ms\": " + Num(ch.attackMs) +
           ", \"release_ms\": " + Num(ch.releaseMs) + "}";
    }
    if (ch.noiseDb > -400 || !ch.aliasHz.empty() || (r.what & kNoise)) {
      s += ",\n     \"noise\": {\"rms_dbfs\": " + Num(ch.noiseDb) + ", \"peak_dbfs\": " + Num(ch.peakDb) +
           ", \"dc_dbfs\": " + Num(ch.dcDb) + ", \"alias_frequency_hz\": " + List(ch.aliasHz) +
           ", \"alias_db\": " + List(ch.aliasDb) + "}";
    }
    s += "}";
  }
  s += "\n  ]";
  if (!report.note.empty()) s += ",\n  \"note\": " + JsonString(report.note);
  return s + "\n}\n";
}

std::string ToSvg(const TReport& report, const std::string& title) {
  // The response (and the harmonics when measured) of each channel on a logarithmic axis.
  const double width = 800, height = 400, left = 60, right = 20, top = 40, bottom = 40;
  double lo = -60, hi = 12;
  const double f0 = 20, f1 = report.request.rate / 2.0;
  auto X = [&](double f) { return left + (width - left - right) * std::log(f / f0) / std::log(f1 / f0); };
  auto Y = [&](double db) { return top + (height - top - bottom) * (hi - std::clamp(db, lo, hi)) / (hi - lo); };
  std::string s = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"800\" height=\"400\" viewBox=\"0 0 800 400\">\n";
  s += "<rect width=\"800\" height=\"400\" fill=\"#ffffff\"/>\n";
  std::string safe;
  for (char c : title) safe += c == '<' ? std::string("&lt;") : c == '&' ? std::string("&amp;") : std::string(1, c);
  s += "<text x=\"60\" y=\"24\" font-family=\"sans-serif\" font-size=\"14\">" + safe + "</text>\n";
  for (double f : {20.0, 50.0, 100.0, 200.0, 500.0, 1000.0, 2000.0, 5000.0, 10000.0, 20000.0}) {
    if (f > f1) continue;
    s += "<line x1=\"" + Num(X(f)) + "\" y1=\"" + Num(top) + "\" x2=\"" + Num(X(f)) + "\" y2=\"" + Num(height - bottom) +
         "\" stroke=\"#dddddd\"/>\n";
    s += "<text x=\"" + Num(X(f) - 10) + "\" y=\"" + Num(height - bottom + 16) + "\" font-family=\"sans-serif\" font-size=\"10\">" +
         (f >= 1000 ? Num(f / 1000) + "k" : Num(f)) + "</text>\n";
  }
  for (double db = lo; db <= hi; db += 12) {
    s += "<line x1=\"" + Num(left) + "\" y1=\"" + Num(Y(db)) + "\" x2=\"" + Num(width - right) + "\" y2=\"" + Num(Y(db)) +
         "\" stroke=\"#dddddd\"/>\n";
    s += "<text x=\"10\" y=\"" + Num(Y(db) + 4) + "\" font-family=\"sans-serif\" font-size=\"10\">" + Num(db) + " dB</text>\n";
  }
  s += "<text x=\"" + Num(width - right) + "\" y=\"" + Num(height - 6) +
       "\" text-anchor=\"end\" font-family=\"sans-serif\" font-size=\"10\">frequency (Hz)</text>\n";
  const char* colours[] = {"#1f5fbf", "#bf3f1f", "#7f7f7f", "#3f9f3f"};
  auto curve = [&](const std::vector<double>& f, const std::vector<double>& db, const char* colour) {
    std::string points;
    for (size_t i = 0; i < f.size() && i < db.size(); ++i) {
      if (!std::isfinite(db[i])) continue;
      points += Num(X(f[i])) + "," + Num(Y(db[i])) + " ";
    }
    if (!points.empty()) s += "<polyline fill=\"none\" stroke=\"" + std::string(colour) + "\" points=\"" + points + "\"/>\n";
  };
  // The legend: a line of each curve's colour and what it is, in the plot's top right corner.
  double legendX = width - right - 100;
  const std::string lineY = Num(top + 10), textY = Num(top + 14);
  const auto legend = [&](const char* colour, const std::string& what) {
    s += "<rect x=\"" + Num(legendX - 4) + "\" y=\"" + Num(top + 2) + "\" width=\"100\" height=\"16\" fill=\"#ffffff\"/>\n";
    s += "<line x1=\"" + Num(legendX) + "\" y1=\"" + lineY + "\" x2=\"" + Num(legendX + 16) + "\" y2=\"" + lineY +
         "\" stroke=\"" + colour + "\" stroke-width=\"2\"/>\n";
    s += "<text x=\"" + Num(legendX + 20) + "\" y=\"" + textY + "\" font-family=\"sans-serif\" font-size=\"10\">" + what +
         "</text>\n";
    legendX -= 100;
  };
  for (size_t c = 0; c < report.channels.size() && c < 2; ++c) {
    const auto& ch = report.channels[c];
    const std::string side = report.channels.size() > 1 ? (c == 0 ? "left " : "right ") : "";
    curve(ch.frequency, ch.magnitudeDb, colours[c]);
    if (!ch.magnitudeDb.empty()) legend(colours[c], side + "response");
    if (!ch.harmonicsDb.empty()) {
      curve(ch.frequency, ch.thdDb, colours[2 + c]);
      legend(colours[2 + c], side + "THD");
    }
  }
  return s + "</svg>\n";
}

}  // namespace qx::measure
