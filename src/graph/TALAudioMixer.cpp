#include "TALAudioMixer.h"

#include <chrono>
#include <cmath>

#include "SampleCodec.h"

namespace qx {

namespace {
// How long a pushing source may be late before its input is filled with silence.
constexpr auto kPushGrace = std::chrono::milliseconds(20);
// Blocks an input may queue before its source waits.
constexpr size_t kQueueBlocks = 8;
// How far ahead of real time the mixer may run when nothing downstream holds it back.
constexpr auto kMaxLead = std::chrono::milliseconds(500);
}  // namespace

struct TALAudioMixer::Input {
  std::unique_ptr<TOWSinkPin> pin;
  std::atomic<double> gain{1.0};
  bool started = false, stopped = false, ignored = false;
  TALBufferConverter converter;
  TALAudioBufferRef converted;
  std::vector<double> fifo;  // interleaved, mixer channels, normalised samples
  size_t head = 0;
  size_t Frames(unsigned channels) const { return (fifo.size() - head) / channels; }
};

TALAudioMixer::TALAudioMixer(std::string name, size_t inputs)
    : TSLComponent(std::move(name)),
      FOutputPin(this, "Output", TOWPinDataType::Audio, [this](TOWPin&, TOWOperation& op) {
        // Requests from below go to every input.
        bool any = false;
        for (auto& in : FInputs) any = in->pin->Notify(op) || any;
        return any;
      }) {
  FAudioFormat.SetSampleRate(44100);
  FAudioFormat.SetBufferSize(2048);
  for (size_t i = 0; i < inputs; ++i) {
    auto in = std::make_unique<Input>();
    in->pin = std::make_unique<TOWSinkPin>(
        this, "Input " + std::to_string(i), TOWPinDataType::Audio,
        [this, i](TOWPin&, TOWOperation& op) { return InputDispatch(i, op); });
    FInputs.push_back(std::move(in));
  }
  FThread = std::thread([this] { ThreadMain(); });
  threadId_ = FThread.get_id();
}

TALAudioMixer::~TALAudioMixer() {
  DisconnectPins();
  {
    std::lock_guard l(m_);
    quit_ = true;
  }
  cv_.notify_all();
  FThread.join();
}

TOWSinkPin& TALAudioMixer::InputPin(size_t index) { return *FInputs.at(index)->pin; }

double TALAudioMixer::Gain(size_t index) const { return FInputs.at(index)->gain.load(); }
void TALAudioMixer::SetGain(size_t index, double gain) { FInputs.at(index)->gain = gain; }

void TALAudioMixer::Stop() {
  {
    std::lock_guard l(m_);
    if (!FRunning && !startRequested_) return;
    stopRequested_ = true;
  }
  cv_.notify_all();
  std::unique_lock l(m_);
  cv_.wait(l, [&] { return !stopRequested_ || quit_; });
}

bool TALAudioMixer::InputDispatch(size_t index, TOWOperation& op) {
  Input& in = *FInputs[index];
  const unsigned channels = FAudioFormat.Channels();
  switch (op.Kind()) {
    case TOWOperationKind::StartWave: {
      std::lock_guard l(m_);
      in.started = true;
      in.stopped = in.ignored = false;
      in.fifo.clear();
      in.head = 0;
      in.converter.Reset();
      if (!FRunning) {
        startRequested_ = true;
        FRunning = true;  // from now on: sources wait for the mixer, and callers see it run
      }
      cv_.notify_all();
      return true;
    }
    case TOWOperationKind::SuppliedBuffer: {
      auto* b = op.As<TOWSuppliedBufferOperation>();
      if (!b->Audio) return false;
      // Converted outside the lock: the mixer keeps mixing meanwhile.
      if (!in.converted) in.converted = IALAudioBuffer::Create(FAudioFormat.Format(), 0);
      in.converter.Convert(*b->Audio, *in.converted);
      const IALAudioBuffer& c = *in.converted;
      std::unique_lock l(m_);
      if (!in.started || in.stopped) return false;
      // A pushing source waits while its queue holds enough, and goes on once it is half
      // empty (one wake-up per few blocks, not per block); a pull answered on the mixer's own
      // thread never waits (the mixer is the one that would empty the queue).
      const size_t limit = kQueueBlocks * FAudioFormat.BufferSize();
      if (std::this_thread::get_id() != threadId_ && in.Frames(channels) >= limit) {
        ++producersWaiting_;
        cv_.wait(l, [&] { return in.Frames(channels) < limit / 2 || quit_ || !FRunning || in.stopped; });
        --producersWaiting_;
        if (!in.started || in.stopped || !FRunning) return false;  // the stream ended meanwhile
      }
      if (in.head > 0 && in.head * 2 > in.fifo.size()) {
        in.fifo.erase(in.fifo.begin(), in.fifo.begin() + static_cast<ptrdiff_t>(in.head));
        in.head = 0;
      }
      const unsigned bytes = c.Format().BytesPerSample();
      const uint8_t* p = c.Read();
      const size_t n = c.Frames() * c.Channels();
      const size_t at = in.fifo.size();
      in.fifo.resize(at + n);
      double* dst = in.fifo.data() + at;
      if (bytes == 2) {
        const auto* s16 = reinterpret_cast<const int16_t*>(p);
        for (size_t k = 0; k < n; ++k) dst[k] = s16[k] * (1.0 / 32768.0);
      } else {
        for (size_t k = 0; k < n; ++k, p += bytes) dst[k] = sample::DecodeNormalized(p, bytes) / 2147483648.0;
      }
      if (mixerWaiting_) cv_.notify_all();
      return true;
    }
    case TOWOperationKind::Stop: {
      std::lock_guard l(m_);
      in.stopped = true;
      cv_.notify_all();
      return true;
    }
    case TOWOperationKind::PumpRequest:
      // Rendering, the mixer itself pulls a pull-style source as fast as it mixes.
      if (RenderMode()) {
        auto* request = op.As<TOWPumpRequestOperation>();
        request->Pump = this;
        request->PumpType = TOWPumpType::ptHardware;
        return true;
      }
      return false;
    case TOWOperationKind::IgnoreStream: {
      std::lock_guard l(m_);
      if (!in.started) in.ignored = true;
      cv_.notify_all();
      return true;
    }
    default:
      return false;  // the mixer makes its own stream downstream
  }
}

bool TALAudioMixer::FillInput(Input& in, size_t block) {
  const unsigned channels = FAudioFormat.Channels();
  std::unique_lock l(m_);
  if (!in.started || in.ignored) return false;
  if (in.Frames(channels) >= block) return true;
  if (!in.stopped) {
    // Pull once: a pull-style source answers on this thread, into the queue.
    l.unlock();
    in.pin->MasterPump(this);
    l.lock();
  }
  if (in.Frames(channels) >= block || in.stopped) return in.Frames(channels) > 0;
  mixerWaiting_ = true;
  if (RenderMode()) {
    cv_.wait(l, [&] { return in.Frames(channels) >= block || in.stopped || quit_ || stopRequested_; });
  } else {
    cv_.wait_for(l, kPushGrace, [&] { return in.Frames(channels) >= block || in.stopped || quit_ || stopRequested_; });
  }
  mixerWaiting_ = false;
  return in.Frames(channels) > 0;
}

void TALAudioMixer::MixBlock(size_t block) {
  const unsigned channels = FAudioFormat.Channels();
  const size_t samples = block * channels;
  FAccumulator.resize(samples);
  bool first = true;  // the first input's samples are stored, the others added
  // Rendering, the stream's last block is as long as what remains, not padded.
  size_t frames = RenderMode() ? 0 : block;
  for (auto& inp : FInputs) {
    Input& in = *inp;
    if (!FillInput(in, block)) continue;
    std::lock_guard l(m_);
    const size_t have = std::min(in.Frames(channels), block);
    const double gain = in.gain.load();
    const double* src = in.fifo.data() + in.head;
    double* acc = FAccumulator.data();
    if (first) {
      for (size_t k = 0; k < have * channels; ++k) acc[k] = gain * src[k];
      std::fill(acc + have * channels, acc + samples, 0.0);
      first = false;
    } else {
      for (size_t k = 0; k < have * channels; ++k) acc[k] += gain * src[k];
    }
    in.head += have * channels;
    frames = std::max(frames, in.stopped ? have : block);
    if (have < block && !in.stopped) FUnderruns += block - have;
    if (producersWaiting_ > 0 && in.Frames(channels) < kQueueBlocks * block / 2) cv_.notify_all();
  }
  if (first) std::fill(FAccumulator.begin(), FAccumulator.end(), 0.0);
  FOut->SetFrames(frames);
  const unsigned bytes = FOut->Format().BytesPerSample();
  uint8_t* p = FOut->Write();
  if (bytes == 2) {
    auto* s16 = reinterpret_cast<int16_t*>(p);
    for (size_t k = 0; k < frames * channels; ++k) {
      s16[k] = static_cast<int16_t>(std::lrint(std::clamp(FAccumulator[k] * 32768.0, -32768.0, 32767.0)));
    }
  } else {
    for (size_t k = 0; k < frames * channels; ++k, p += bytes) {
      const double v = std::clamp(FAccumulator[k], -1.0, 1.0);
      sample::EncodeNormalized(p, bytes, std::llrint(v * 2147483648.0));
    }
  }
}

void TALAudioMixer::ThreadMain() {
  for (;;) {
    {
      std::unique_lock l(m_);
      cv_.wait(l, [&] { return quit_ || startRequested_; });
      if (quit_) return;
      startRequested_ = false;
      FRunning = true;
    }
    const size_t block = FAudioFormat.BufferSize();
    FOut = IALAudioBuffer::Create(FAudioFormat.Format(), block);
    TOWStartWaveOperation start(FAudioFormat.Format());
    FOutputPin.Notify(start);
    FAnnounce = false;
    const auto began = std::chrono::steady_clock::now();
    uint64_t produced = 0;
    for (;;) {
      if (!RenderMode()) {
        // A device downstream paces the mixer; without one (no sound server, a device that
        // stopped) the mixer must still not run ahead of real time by more than a moment.
        const auto due = began + std::chrono::microseconds(produced * 1'000'000 /
                                                           FAudioFormat.SampleRate()) -
                         kMaxLead;
        std::unique_lock l(m_);
        cv_.wait_until(l, due, [&] { return quit_ || stopRequested_; });
      }
      {
        std::lock_guard l(m_);
        if (quit_ || stopRequested_) break;
        if (RenderMode()) {
          // Ends when every input that took part has ended and been drained.
          bool more = false, any = false;
          for (auto& in : FInputs) {
            if (!in->started || in->ignored) continue;
            any = true;
            more = more || !in->stopped || in->Frames(FAudioFormat.Channels()) > 0;
          }
          if (any && !more) break;
        }
      }
      MixBlock(block);
      if (FAnnounce.exchange(false)) FOutputPin.Notify(start);
      if (FOut->Frames() > 0) FOutputPin.SubmitBuffer(FOut);
      produced += block;
    }
    FOutputPin.Stop();
    std::lock_guard l(m_);
    for (auto& in : FInputs) {
      in->started = in->stopped = in->ignored = false;
      in->fifo.clear();
      in->head = 0;
    }
    FRunning = false;
    stopRequested_ = false;
    cv_.notify_all();
  }
}

}  // namespace qx
