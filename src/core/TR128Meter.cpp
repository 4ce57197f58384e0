#include "TR128Meter.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "IALAudioBuffer.h"

namespace qx {

struct TR128Meter::TState {
  ebur128_state* state;
  explicit TState(ebur128_state* s) : state(s) {}
  ~TState() { ebur128_destroy(&state); }
};

TR128Meter::TR128Meter() = default;
TR128Meter::~TR128Meter() = default;

void TR128Meter::Reset() {
  FState.reset();
  FChannels = FRate = 0;
}

void TR128Meter::Start(unsigned channels, unsigned rate, size_t frames) {
  FState.reset();
  FChannels = channels;
  FRate = rate;
  if (FChannels == 0 || FRate == 0) return;
  // The histogram keeps the integrated figure's cost fixed however long the stream runs.
  ebur128_state* s = ebur128_init(FChannels, FRate, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK | EBUR128_MODE_HISTOGRAM);
  if (!s) return;
  FState = std::make_unique<TState>(s);
  if (FSamples.size() < frames * FChannels) FSamples.resize(frames * FChannels);
}

void TR128Meter::Add(const IALAudioBuffer& buffer, size_t frames) {
  frames = std::min(frames, buffer.Frames());
  if (!FState || buffer.Channels() != FChannels || buffer.SampleRate() != FRate) {
    Start(buffer.Channels(), buffer.SampleRate(), frames);
    if (!FState) return;
  }
  if (FSamples.size() < frames * FChannels) FSamples.resize(frames * FChannels);
  for (size_t f = 0; f < frames; ++f) {
    for (unsigned c = 0; c < FChannels; ++c) FSamples[f * FChannels + c] = buffer.GetValue(f, c);
  }
  ebur128_add_frames_double(FState->state, FSamples.data(), frames);
}

double TR128Meter::Integrated() const {
  double lufs = -std::numeric_limits<double>::infinity();
  if (FState) ebur128_loudness_global(FState->state, &lufs);
  return lufs;
}

double TR128Meter::TruePeak() const {
  double peak = 0;
  for (unsigned c = 0; FState && c < FChannels; ++c) {
    double p = 0;
    if (ebur128_true_peak(FState->state, c, &p) == EBUR128_SUCCESS) peak = std::max(peak, p);
  }
  return peak > 0 ? 20 * std::log10(peak) : -std::numeric_limits<double>::infinity();
}

}  // namespace qx
