#include "TEffectAB.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qx {

void TEffectAB::Restart(const TALWaveFormatExtensible& format, size_t frames) {
  FMeterA.Start(format.Channels(), format.SampleRate(), frames);
  FMeterB.Start(format.Channels(), format.SampleRate(), frames);
  if (!FDry || !(FDry->Format() == format) || FDry->Capacity() < frames) FDry = IALAudioBuffer::Create(format, frames);
  FLoudA = FLoudB = -std::numeric_limits<double>::infinity();
  if (FMeasured) FLastDb = FGainDb.load();
  FGainDb = std::min(FLastDb.load(), 0.0);
  FGain = 1.0;
  FMeasured = false;
  FFirstMatched = true;
  FEnergyA = FEnergyB = 0;
  FFramesSinceFigures = 0;
  FDryShare = FBypassed ? 1.0 : 0.0;
  FHeardShare = FDryShare;
}

// Before the loudness exists: the plain power of A and B so far, B only turned down, and not
// above the last stream's match.
double TEffectAB::EarlyGainDb(const IALAudioBuffer& out, size_t frames) {
  const unsigned channels = out.Channels();
  for (size_t f = 0; f < frames; ++f) {
    for (unsigned c = 0; c < channels; ++c) {
      const double a = FDry->GetValue(f, c), b = out.GetValue(f, c);
      FEnergyA += a * a;
      FEnergyB += b * b;
    }
  }
  double estimate = 0.0;
  if (FEnergyB > 0) estimate = FEnergyA > 0 ? 10.0 * std::log10(FEnergyA / FEnergyB) : -kMaxMatchDb;
  return std::clamp(std::min(estimate, FLastDb.load()), -kMaxMatchDb, 0.0);
}

void TEffectAB::KeepDry(const IALAudioBuffer& block) {
  FHaveDry = false;
  // Needed while A is heard or faded, and while A is measured.
  if (!FMatch && !FBypassed && FDryShare == 0.0) return;
  // Allocated at the stream's start; only a block larger than announced needs more here.
  if (!FDry || !(FDry->Format() == block.Format()) || FDry->Capacity() < block.Frames()) {
    FDry = IALAudioBuffer::Create(block.Format(), block.Frames());
  }
  FDry->SetFrames(block.Frames());
  std::memcpy(FDry->Write(), block.Read(), block.Frames() * block.Format().BlockAlign());
  FHaveDry = true;
}

void TEffectAB::Mix(IALAudioBuffer& out, size_t frames) {
  frames = std::min(frames, out.Frames());
  const bool match = FMatch;
  const double targetShare = FBypassed ? 1.0 : 0.0;
  const bool sameShape = FHaveDry && FDry->Format() == out.Format();
  if (match && sameShape) {
    FMeterA.Add(*FDry, frames);
    FMeterB.Add(out, frames);
    // The figures every quarter second once measured (the integrated loudness moves slowly),
    // every block before.
    FFramesSinceFigures += frames;
    if (!FMeasured || FFramesSinceFigures >= out.SampleRate() / 4) {
      FFramesSinceFigures = 0;
      const double a = FMeterA.Integrated(), b = FMeterB.Integrated();
      FLoudA = a;
      FLoudB = b;
      FMeasured = std::isfinite(a) && std::isfinite(b);
      if (FMeasured) {
        FGainDb = std::clamp(a - b, -kMaxMatchDb, kMaxMatchDb);
      } else {
        FGainDb = EarlyGainDb(out, frames);
      }
    }
  }
  const double targetGain = match ? std::pow(10.0, FGainDb / 20.0) : 1.0;
  if (match && FFirstMatched) {
    // Nothing of this stream was heard yet: B starts at its gain rather than ramping to it.
    FGain = targetGain;
    FFirstMatched = false;
  }
  if (!sameShape) {
    // No A to fade to (another channel layout out than in): B alone, matched.
    FDryShare = 0.0;
  }
  const double effectiveTarget = sameShape ? targetShare : 0.0;
  if (FDryShare == effectiveTarget && FGain == targetGain && FDryShare == 0.0 && FGain == 1.0) {
    FHeardShare = 0.0;
    return;
  }
  // Linear ramps: the share across kFadeSeconds, the gain across this block.
  const double shareStep = 1.0 / std::max(1.0, kFadeSeconds * out.SampleRate());
  const double gainStep = frames ? (targetGain - FGain) / double(frames) : 0.0;
  const unsigned channels = out.Channels();
  for (size_t f = 0; f < frames; ++f) {
    if (FDryShare < effectiveTarget) FDryShare = std::min(effectiveTarget, FDryShare + shareStep);
    if (FDryShare > effectiveTarget) FDryShare = std::max(effectiveTarget, FDryShare - shareStep);
    FGain += gainStep;
    for (unsigned c = 0; c < channels; ++c) {
      double v = (1.0 - FDryShare) * FGain * out.GetValue(f, c);
      if (FDryShare > 0.0) v += FDryShare * FDry->GetValue(f, c);
      out.SetValue(f, c, v);
    }
  }
  FGain = targetGain;
  FHeardShare = FDryShare;
}

}  // namespace qx
