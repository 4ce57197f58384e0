// Fair A/B through a real host: the test effect turns its input down by 12 dB (B); A is the
// input itself.
#include <gtest/gtest.h>

#include <cmath>

#include "TR128Meter.h"
#include "Vst2TestRig.h"

using namespace qx;
using namespace qx::testing;

namespace {

struct Rig : HostRig {
  static constexpr double kAmp = 0.5, kFreq = 440;
  TALWaveFormatExtensible format{44100, 2, 16, 3};
  size_t phase = 0;
  Rig() : HostRig("qxgain") {
    host.Effect()->setParameter(host.Effect(), 0, 0.125f);  // 0.5 is unity: a quarter
    src.Start(format);
  }
  // A sine on both channels, sent in blocks of another size than the host's.
  void Send(double seconds) {
    for (size_t left = static_cast<size_t>(seconds * 44100); left > 0;) {
      const size_t n = std::min<size_t>(left, 1500);
      auto b = IALAudioBuffer::Create(format, n);
      for (size_t i = 0; i < n; ++i, ++phase) {
        const auto v = static_cast<int32_t>(std::lrint(kAmp * 32767 * std::sin(2 * M_PI * kFreq * double(phase) / 44100)));
        b->SetSample(i, 0, v);
        b->SetSample(i, 1, v);
      }
      src.Send(b);
      left -= n;
    }
  }
  static int32_t Dry(size_t at) {
    return static_cast<int32_t>(std::lrint(kAmp * 32767 * std::sin(2 * M_PI * kFreq * double(at) / 44100)));
  }
};

}  // namespace

TEST(EffectAB, BypassCrossfadesWithoutAJumpAndKeepsTheEffectRunning) {
  Rig rig;
  rig.Send(1);
  rig.host.AB().SetBypassed(true);
  rig.Send(1);
  rig.host.AB().SetBypassed(false);
  rig.Send(1);
  const auto out = rig.sink.Samples(0);
  ASSERT_GE(out.size(), 3 * 44100u - 2048);
  // No step between two samples beyond the sine's own steepest (a switch without a fade
  // jumps by up to three quarters of the amplitude).
  const double ownStep = Rig::kAmp * 32767 * 2 * M_PI * Rig::kFreq / 44100;
  double worst = 0;
  for (size_t i = 1; i < out.size(); ++i) worst = std::max(worst, std::abs(double(out[i]) - out[i - 1]));
  EXPECT_LE(worst, ownStep * 1.05);
  // Settled: A is the input itself, B the effect's output.
  // (The host works in blocks of 1024: each switch lands on the block after it.)
  for (size_t i = 44100 + 4096; i < 2 * 44100 - 1024; ++i) ASSERT_EQ(out[i], Rig::Dry(i)) << i;
  for (size_t i = 2 * 44100 + 4096; i < out.size(); ++i) ASSERT_NEAR(out[i], Rig::Dry(i) * 0.25, 1.0) << i;
  // The plug-in processed all along (its state stays warm while A plays).
  EXPECT_GE(rig.State()->replacing_calls, static_cast<int>(3 * 44100 / 1024) - 1);
}

TEST(EffectAB, LoudnessMatchPlaysBAtTheLoudnessOfA) {
  Rig rig;
  rig.host.AB().SetLoudnessMatch(true);
  rig.Send(4);
  EXPECT_NEAR(rig.host.AB().LoudnessA() - rig.host.AB().LoudnessB(), 20 * std::log10(4.0), 0.3);
  EXPECT_NEAR(rig.host.AB().MatchGainDb(), 20 * std::log10(4.0), 0.3);
  // What is heard once matched: as loud as A within half a loudness unit.
  const size_t matched = rig.sink.Frames();
  rig.Send(3);
  const auto left = rig.sink.Samples(0), right = rig.sink.Samples(1);
  auto heard = IALAudioBuffer::Create(rig.format, left.size() - matched);
  for (size_t i = matched; i < left.size(); ++i) {
    heard->SetSample(i - matched, 0, left[i]);
    heard->SetSample(i - matched, 1, right[i]);
  }
  TR128Meter meter;
  meter.Add(*heard, heard->Frames());
  EXPECT_NEAR(meter.Integrated(), rig.host.AB().LoudnessA(), 0.5);
  // Matching off: B at its own level again.
  rig.host.AB().SetLoudnessMatch(false);
  rig.Send(0.5);
  const size_t plain = rig.sink.Frames() + 2048;
  rig.Send(1);
  const auto out = rig.sink.Samples(0);
  for (size_t i = plain; i < out.size(); ++i) ASSERT_NEAR(out[i], Rig::Dry(i) * 0.25, 1.0) << i;
}

// B 12 dB louder than A: from the very first block (before 400 ms give a loudness) no part of
// B is heard louder than A; a stream that follows starts from the match of the one before.
TEST(EffectAB, LoudnessMatchNeverPlaysBLouderBeforeAMeasurementExists) {
  Rig rig;
  rig.host.Effect()->setParameter(rig.host.Effect(), 0, 1.0f);  // twice the input: +6 dB
  rig.host.AB().SetLoudnessMatch(true);
  rig.Send(1);
  const auto out = rig.sink.Samples(0);
  ASSERT_GE(out.size(), 44100u - 2048);
  // Each 10 ms of what is heard against the input's peak (A) in that time.
  const size_t window = 441;
  for (size_t at = 0; at + window <= out.size(); at += window) {
    double heard = 0, dry = 0;
    for (size_t i = at; i < at + window; ++i) {
      heard = std::max(heard, std::abs(double(out[i])));
      dry = std::max(dry, std::abs(double(Rig::Dry(i))));
    }
    ASSERT_LE(heard, dry * 1.06) << "at " << at * 1000 / 44100 << " ms";
  }
  EXPECT_NEAR(rig.host.AB().MatchGainDb(), -20 * std::log10(2.0), 0.3);
  EXPECT_NEAR(rig.host.AB().MatchToKeep(), -20 * std::log10(2.0), 0.3);
}
