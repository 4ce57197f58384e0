#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "TALGraphicEqualizer.h"
#include "TALPPMMeter.h"
#include "TALSwitch.h"
#include "TSLMainLoop.h"

using namespace qx;
using namespace std::chrono_literals;

namespace {

struct Source {
  TSLComponent owner;
  TOWSourcePin out{&owner, "out", TOWPinDataType::Audio, nullptr};
};

struct Sink : TSLComponent {
  std::vector<TALAudioBufferRef> blocks;
  int stops = 0;
  TOWSinkPin in{this, "in", TOWPinDataType::Audio, [this](TOWPin&, TOWOperation& op) {
                  if (auto* b = op.As<TOWSuppliedBufferOperation>()) blocks.push_back(b->Audio->Clone());
                  if (op.Kind() == TOWOperationKind::Stop) ++stops;
                  return true;
                }};
  ~Sink() override { DisconnectPins(); }
};

TALAudioBufferRef Tone(double freq, double amp, size_t frames, size_t& phase) {
  auto b = IALAudioBuffer::Create(44100, 3, frames, 2, 16);
  for (size_t i = 0; i < frames; ++i, ++phase) {
    const auto v = static_cast<int32_t>(std::lround(amp * 32767 * std::sin(2 * M_PI * freq * phase / 44100)));
    b->SetSample(i, 0, v);
    b->SetSample(i, 1, v);
  }
  return b;
}

double Peak(const std::vector<TALAudioBufferRef>& blocks, size_t from) {
  double p = 0;
  for (size_t k = from; k < blocks.size(); ++k) {
    for (size_t i = 0; i < blocks[k]->Frames(); ++i) p = std::max(p, std::abs(blocks[k]->GetSample(i, 0) / 32767.0));
  }
  return p;
}

}  // namespace

TEST(GraphicEqualizer, FlatIsExactAndABandShapesItsOctave) {
  struct Case {
    int band;
    double gain, freq, expectDb, tolerance;
  };
  const Case cases[] = {
      {0, 0.0, 1000, 0.0, 0.0},     // flat: untouched
      {5, 6.0, 1000, 6.0, 0.6},     // the 1 kHz band boosts 1 kHz
      {5, -12.0, 1000, -12.0, 1.0},
      {5, 12.0, 62.5, 0.0, 0.5},    // and leaves a tone four octaves away alone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.freq);
    TALGraphicEqualizer eq;
    Source src;
    Sink sink;
    Connect(src.out, eq.InputPin());
    Connect(eq.OutputPin(), sink.in);
    eq.SetGain(c.band, c.gain);
    TOWStartWaveOperation start(TALWaveFormatExtensible(44100, 2, 16, 3));
    src.out.Notify(start);
    size_t phase = 0;
    std::vector<TALAudioBufferRef> sent;
    for (int k = 0; k < 20; ++k) {
      sent.push_back(Tone(c.freq, 0.2, 2048, phase));
      src.out.SubmitBuffer(sent.back());
    }
    ASSERT_EQ(sink.blocks.size(), 20u);
    if (c.gain == 0) {
      for (int k = 0; k < 20; ++k) {
        EXPECT_EQ(std::memcmp(sink.blocks[k]->Read(), sent[k]->Read(), sent[k]->ByteSize()), 0);
      }
      continue;
    }
    EXPECT_NEAR(20 * std::log10(Peak(sink.blocks, 10) / 0.2), c.expectDb, c.tolerance);
  }
}

TEST(PPMMeter, PeaksFallWithTheHalfLifeAndEventsAreRateLimited) {
  TSLMainLoop loop;
  TALPPMMeter meter;
  Source src;
  Connect(src.out, meter.InputPin());
  int events = 0;
  double last = 0, max = 0;
  meter.OnValueChange = [&](TSLComponent*, int channel, double value, double, double m) {
    if (channel == 0) {
      ++events;
      last = value;
      max = m;
    }
  };
  TOWStartWaveOperation start(TALWaveFormatExtensible(44100, 2, 16, 3));
  src.out.Notify(start);
  size_t phase = 0;
  src.out.SubmitBuffer(Tone(1000, 0.5, 4410, phase));
  EXPECT_NEAR(meter.Value(0), 0.5 * 32767, 40);
  // 100 ms of silence halves it.
  src.out.SubmitBuffer(IALAudioBuffer::Create(44100, 3, 4410, 2, 16));
  EXPECT_NEAR(meter.Value(0), 0.25 * 32767, 40);
  // A flood of small blocks for half a second gives at most about 30 events a second.
  const auto until = std::chrono::steady_clock::now() + 500ms;
  while (std::chrono::steady_clock::now() < until) {
    src.out.SubmitBuffer(Tone(1000, 0.5, 64, phase));
    loop.ProcessEvents(0ms);
  }
  loop.ProcessEvents(50ms);
  EXPECT_LE(events, 20);
  EXPECT_GE(events, 5);
  EXPECT_EQ(max, 32767);
  EXPECT_NEAR(last, 0.5 * 32767, 400);
}

TEST(Switch, DropsAudioButKeepsTheStreamWhenDisabled) {
  TALSwitch sw;
  Source src;
  Sink sink;
  Connect(src.out, sw.InputPin());
  Connect(sw.OutputPin(), sink.in);
  size_t phase = 0;
  src.out.SubmitBuffer(Tone(440, 0.1, 64, phase));
  sw.SetEnabled(false);
  src.out.SubmitBuffer(Tone(440, 0.1, 64, phase));
  EXPECT_EQ(sink.blocks.size(), 1u);
  src.out.Stop();
  EXPECT_EQ(sink.stops, 1);  // the stream's end still passes
}
