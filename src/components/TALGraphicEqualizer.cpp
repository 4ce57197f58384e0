#include "TALGraphicEqualizer.h"

#include <cmath>
#include <cstring>

#include "SampleCodec.h"

namespace qx {

TALGraphicEqualizer::TALGraphicEqualizer(std::string name)
    : TSLComponent(std::move(name)),
      FInputPin(this, "Input", TOWPinDataType::Audio,
                [this](TOWPin&, TOWOperation& op) { return Dispatch(op); }),
      FOutputPin(this, "Output", TOWPinDataType::Audio,
                 [this](TOWPin&, TOWOperation& op) { return FInputPin.Notify(op); }) {}

TALGraphicEqualizer::~TALGraphicEqualizer() { DisconnectPins(); }

void TALGraphicEqualizer::SetGain(int band, double dB) {
  FGains.at(static_cast<size_t>(band)) = std::clamp(dB, -24.0, 24.0);
  FDirty = true;
}

void TALGraphicEqualizer::SetOrder(int order) {
  FOrder = std::clamp(order, 1, kMaxOrder);
  FDirty = true;
}

bool TALGraphicEqualizer::Flat() const {
  for (const auto& g : FGains) {
    if (g.load() != 0.0) return false;
  }
  return true;
}

void TALGraphicEqualizer::Design() {
  FDirty = false;
  const int order = Order();
  for (int b = 0; b < kBands; ++b) {
    const double gain = Gain(b);
    // Bands at or above the Nyquist region cannot be shaped at this rate.
    FActive[b] = gain != 0.0 && FRate > 0 && kFrequencies[b] < 0.45 * FRate;
    if (!FActive[b]) continue;
    const double A = std::pow(10.0, gain / order / 40.0);
    const double w0 = 2 * M_PI * kFrequencies[b] / FRate;
    const double alpha = std::sin(w0) / (2 * 1.414);
    const double a0 = 1 + alpha / A;
    Section s;
    s.b0 = (1 + alpha * A) / a0;
    s.b1 = -2 * std::cos(w0) / a0;
    s.b2 = (1 - alpha * A) / a0;
    s.a1 = s.b1;
    s.a2 = (1 - alpha / A) / a0;
    for (int k = 0; k < kMaxOrder; ++k) FSections[b][k] = s;
  }
}

bool TALGraphicEqualizer::Dispatch(TOWOperation& op) {
  switch (op.Kind()) {
    case TOWOperationKind::StartWave: {
      const auto& f = op.As<TOWStartWaveOperation>()->Format;
      // A repeated start in the same format (an effect put in or taken out upstream) keeps
      // the filters' state, so the sound does not click.
      if (f.SampleRate() != FRate) {
        FRate = f.SampleRate();
        std::memset(FState, 0, sizeof FState);
        FDirty = true;
      }
      return FOutputPin.Notify(op);
    }
    case TOWOperationKind::SuppliedBuffer: {
      auto* b = op.As<TOWSuppliedBufferOperation>();
      if (!b->Audio || Flat()) return FOutputPin.Notify(op);
      Process(*b->Audio);
      return FOutputPin.SubmitBuffer(FWork);
    }
    default:
      return FOutputPin.Notify(op);
  }
}

void TALGraphicEqualizer::Process(const IALAudioBuffer& in) {
  if (FDirty) Design();
  if (!FWork || !(FWork->Format() == in.Format())) FWork = IALAudioBuffer::Create(in.Format(), 0);
  FWork->SetFrames(in.Frames());
  const unsigned bytes = in.Format().BytesPerSample(), layout = in.Format().SampleLayout();
  const size_t align = in.Format().BlockAlign();
  const unsigned channels = std::min<unsigned>(in.Channels(), kMaxChannels);
  const int order = Order();
  std::memcpy(FWork->Write(), in.Read(), in.ByteSize());
  for (unsigned c = 0; c < channels; ++c) {
    uint8_t* p = FWork->Write() + c * bytes;
    for (size_t f = 0; f < in.Frames(); ++f, p += align) {
      double x = sample::DecodeUnit(p, layout);
      for (int b = 0; b < kBands; ++b) {
        if (!FActive[b]) continue;
        for (int k = 0; k < order; ++k) {
          const Section& s = FSections[b][k];
          double* z = FState[c][b][k];
          const double y = s.b0 * x + z[0];
          z[0] = s.b1 * x - s.a1 * y + z[1];
          z[1] = s.b2 * x - s.a2 * y;
          x = y;
        }
      }
      sample::EncodeUnit(p, layout, x);
    }
  }
}

}  // namespace qx
