#pragma once

#include <atomic>
#include <cstdint>
#include <limits>

#include "IALAudioBuffer.h"
#include "TR128Meter.h"

namespace qx {

// Fair A/B listening for an effect host: A is the effect's input (dry), B its output.
// Bypass takes the effect out of the sound and puts it back with a short crossfade while the
// plug-in keeps running (no reload, no click, its state stays warm). Loudness match measures
// A and B (EBU R128, integrated since the stream began) and scales B to A's loudness, so the
// louder version does not win by being louder. Before 400 ms of sound give a loudness, B is
// never played louder than A: it starts from the last match (this host's previous stream),
// and from each block the plain power of A and B so far, turned down only (never up), until
// the measurement exists.
//
// Threads: the switches and figures on any thread; KeepDry and Mix on the stream's thread,
// between loading a block and sending it (KeepDry before the plug-in overwrites the block).
class TEffectAB {
 public:
  static constexpr double kFadeSeconds = 0.02;
  static constexpr double kMaxMatchDb = 24.0;

  void SetBypassed(bool on) { FBypassed = on; }
  bool Bypassed() const { return FBypassed.load(); }
  // [any-thread] How much of what was last heard is A (1: A alone, the fade to it done).
  double HeardDryShare() const { return FHeardShare.load(); }
  void SetLoudnessMatch(bool on) { FMatch = on; }
  bool LoudnessMatch() const { return FMatch.load(); }
  // LUFS of A and B so far (-inf before 400 ms of sound), and B's matching gain in dB.
  double LoudnessA() const { return FLoudA.load(); }
  double LoudnessB() const { return FLoudB.load(); }
  double MatchGainDb() const { return FGainDb.load(); }
  // The match to start the next stream from (the last measured one, 0 before any), and
  // setting it for a new host of the same effect and settings (a reload).
  double MatchToKeep() const { return FMeasured ? FGainDb.load() : FLastDb.load(); }
  void StartFromMatch(double db) { FLastDb = db; }

  // [audio-thread] A stream of `format` in blocks of up to `frames` begins: measurements
  // start afresh, and what the blocks need is allocated now rather than at the first switch.
  void Restart(const TALWaveFormatExtensible& format, size_t frames);
  // [audio-thread] The block as loaded, before processing.
  void KeepDry(const IALAudioBuffer& block);
  // [audio-thread] The processed block `out` (its first `frames` frames are real) becomes
  // what is heard: B, A, or the crossfade between them.
  void Mix(IALAudioBuffer& out, size_t frames);

 private:
  double EarlyGainDb(const IALAudioBuffer& out, size_t frames);
  std::atomic<bool> FBypassed{false}, FMatch{false};
  std::atomic<double> FLoudA{-std::numeric_limits<double>::infinity()}, FLoudB{-std::numeric_limits<double>::infinity()};
  std::atomic<double> FGainDb{0.0};
  std::atomic<double> FHeardShare{0.0};
  // Stream-thread state.
  TALAudioBufferRef FDry;
  bool FHaveDry = false;
  double FDryShare = 0.0;  // 0: B only, 1: A only
  double FGain = 1.0;      // B's gain as applied
  TR128Meter FMeterA, FMeterB;
  uint64_t FFramesSinceFigures = 0;
  std::atomic<bool> FMeasured{false};  // the loudness of both exists this stream
  bool FFirstMatched = true;  // no matched block heard yet this stream: no ramp into the first
  double FEnergyA = 0, FEnergyB = 0;  // the power so far, for the estimate before that
  std::atomic<double> FLastDb{0.0};   // the last stream's match (0: none)
};

}  // namespace qx
