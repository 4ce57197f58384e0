#include "TALAudioMixer.h"

#include <chrono>
#include <cmath>
#include <cstring>

#include "MainThreadExecute.h"
#include "SampleCodec.h"
#include "TSLRealtime.h"

namespace qx {

namespace {
// How long a pushing source may be late before its input is filled with silence.
constexpr auto kPushGrace = std::chrono::milliseconds(20);
// Blocks an input may queue before its source waits: few while a device plays (what is queued
// is heard late after a seek), more when rendering, where every hand-over between the source
// and the mixer is a pair of context switches.
constexpr size_t kQueueBlocks = 8;
constexpr size_t kRenderQueueBlocks = 32;
// Rendering, a mixer waiting for data is woken once this many blocks are queued, or after
// kBatchWait with whatever (at least a block) has come.
constexpr size_t kWakeBlocks = kRenderQueueBlocks / 2;
constexpr auto kBatchWait = std::chrono::milliseconds(5);
// How far ahead of real time the mixer may run when nothing downstream holds it back.
constexpr auto kMaxLead = std::chrono::milliseconds(500);
}  // namespace

// Frames queued for one input, in the mixer's own format: a ring of bytes that grows when a
// block does not fit (a pull answered on the mixer's thread is never refused).
class TALAudioMixer::FrameQueue {
 public:
  size_t Bytes() const { return size_; }
  void Clear() { read_ = size_ = 0; }
  void Push(const uint8_t* p, size_t n) {
    if (size_ + n > data_.size()) Grow(size_ + n);
    const size_t at = (read_ + size_) & (data_.size() - 1);
    const size_t first = std::min(n, data_.size() - at);
    Copy(data_.data() + at, p, first);
    Copy(data_.data(), p + first, n - first);
    size_ += n;
  }
  void Pop(uint8_t* p, size_t n) {
    const size_t first = std::min(n, data_.size() - read_);
    Copy(p, data_.data() + read_, first);
    Copy(p + first, data_.data(), n - first);
    read_ = (read_ + n) & (data_.size() - 1);
    size_ -= n;
  }

 private:
  static void Copy(uint8_t* to, const uint8_t* from, size_t n) {
    if (n > 0) std::memcpy(to, from, n);
  }
  void Grow(size_t need) {
    size_t c = data_.size() * 2;
    while (c < need) c <<= 1;
    std::vector<uint8_t> bigger(c);
    const size_t n = size_;
    Pop(bigger.data(), n);
    data_.swap(bigger);
    read_ = 0;
    size_ = n;
  }
  std::vector<uint8_t> data_ = std::vector<uint8_t>(size_t{1} << 16);  // a power of two
  size_t read_ = 0, size_ = 0;
};

struct TALAudioMixer::Input {
  std::unique_ptr<TOWSinkPin> pin;
  std::atomic<double> gain{1.0};
  bool started = false, stopped = false, ignored = false;
  TALBufferConverter converter;
  TALAudioBufferRef converted;
  FrameQueue queue;
  TALWaveFormatExtensible format;  // the mixer's, from this input's start of stream
  size_t align = 1;
  // Mixer thread: this cycle's frames taken out of the queue, and the gain they get.
  std::vector<uint8_t> block;
  size_t taken = 0;
  double mixGain = 1.0;
  size_t Frames() const { return queue.Bytes() / align; }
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
  FThread = std::thread([this] { ThreadMain(0); });
  threadId_ = FThread.get_id();
}

void TALAudioMixer::AbandonThread() {
  std::unique_lock l(m_);
  const uint64_t next = FGeneration.load() + 1;
  FGeneration = next;
  FThread.detach();
  for (auto& in : FInputs) {
    in->started = in->stopped = in->ignored = false;
    in->queue.Clear();
  }
  FRunning = false;
  startRequested_ = stopRequested_ = mixerWaiting_ = false;
  change_ = nullptr;
  FThread = std::thread([this, next] { ThreadMain(next); });
  threadId_ = FThread.get_id();
  cv_.notify_all();  // sources waiting for room see the stream gone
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

size_t TALAudioMixer::QueueLimit() const {
  return (RenderMode() ? kRenderQueueBlocks : kQueueBlocks) * FAudioFormat.BufferSize();
}

void TALAudioMixer::BetweenBlocks(const std::function<void()>& change) {
  {
    std::unique_lock l(m_);
    if (FRunning && std::this_thread::get_id() != threadId_) {
      change_ = &change;
      cv_.notify_all();
      cv_.wait(l, [&] { return change_ == nullptr; });
      return;
    }
  }
  change();
}

void TALAudioMixer::ServeChange(std::unique_lock<std::mutex>& l) {
  if (!change_) return;
  const std::function<void()>* change = change_;
  l.unlock();
  (*change)();
  l.lock();
  change_ = nullptr;
  cv_.notify_all();
}

bool TALAudioMixer::InputsPlayed() {
  std::lock_guard l(m_);
  if (!FRunning) return true;
  for (auto& in : FInputs) {
    if (!in->started || in->ignored) continue;
    if (!in->stopped || in->Frames() > 0) return false;
  }
  return true;
}

bool TALAudioMixer::WaitStopped(std::chrono::milliseconds timeout) {
  std::unique_lock l(m_);
  return cv_.wait_for(l, timeout, [&] { return !FRunning && !startRequested_; });
}

bool TALAudioMixer::InputDispatch(size_t index, TOWOperation& op) {
  Input& in = *FInputs[index];
  switch (op.Kind()) {
    case TOWOperationKind::StartWave: {
      std::lock_guard l(m_);
      if (!FRunning) {
        FFormat = FAudioFormat.Format();
        startRequested_ = true;
        FRunning = true;  // from now on: sources wait for the mixer, and callers see it run
      }
      in.started = true;
      in.stopped = in.ignored = false;
      in.format = FFormat;
      in.align = FFormat.BlockAlign();
      in.queue.Clear();
      in.converter.Reset();
      cv_.notify_all();
      return true;
    }
    case TOWOperationKind::SuppliedBuffer: {
      auto* b = op.As<TOWSuppliedBufferOperation>();
      if (!b->Audio) return false;
      // Blocks already in the mixer's format are queued as they are; others are converted
      // first, outside the lock, so the mixer keeps mixing meanwhile.
      const IALAudioBuffer* c = b->Audio.get();
      const TALWaveFormatExtensible& f = c->Format();
      if (f.SampleRate() != in.format.SampleRate() || f.Channels() != in.format.Channels() ||
          f.SampleLayout() != in.format.SampleLayout()) {
        if (!in.converted || !(in.converted->Format() == in.format)) in.converted = IALAudioBuffer::Create(in.format, 0);
        in.converter.Convert(*c, *in.converted);
        c = in.converted.get();
      }
      std::unique_lock l(m_);
      if (!in.started || in.stopped) return false;
      // A pushing source waits while its queue holds enough, and goes on once it is half
      // empty (one wake-up per few blocks, not per block); a pull answered on the mixer's own
      // thread never waits (the mixer is the one that would empty the queue).
      const size_t limit = QueueLimit();
      if (std::this_thread::get_id() != threadId_ && in.Frames() >= limit && !change_) {
        ++producersWaiting_;
        {
          // The wiring lock is let go of while the source waits (most of a live stream's
          // time for it), so that a rewiring elsewhere is not held up until the stream
          // ends; ours is let go of before the wiring lock is taken again.
          const TOWPin::DeliveryPause pause;
          cv_.wait(l, [&] { return in.Frames() < limit / 2 || quit_ || !FRunning || in.stopped || change_; });
          l.unlock();
        }
        l.lock();
        --producersWaiting_;
        if (!in.started || in.stopped || !FRunning) return false;  // the stream ended meanwhile
      }
      in.queue.Push(c->Read(), c->ByteSize());
      if (mixerWaiting_ && in.Frames() >= wakeFrames_) cv_.notify_all();
      return true;
    }
    case TOWOperationKind::Stop: {
      // At the end of the material the resampler gives back what it still holds (a user's
      // stop drops it with the rest of the queue).
      const bool drain = op.As<TOWStopOperation>()->EndStop && in.converted;
      if (drain) in.converter.Drain(*in.converted);
      std::lock_guard l(m_);
      if (drain && in.started && !in.stopped) {
        in.queue.Push(in.converted->Read(), in.converted->ByteSize());
      }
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
  std::unique_lock l(m_);
  if (!in.started || in.ignored) return false;
  if (in.Frames() >= block) return true;
  if (!in.stopped) {
    // Pull once: a pull-style source answers on this thread, into the queue.
    l.unlock();
    in.pin->MasterPump(this);
    l.lock();
  }
  if (in.Frames() >= block || in.stopped) return in.Frames() > 0;
  mixerWaiting_ = true;
  if (RenderMode()) {
    // Woken for every block, a mixer that outruns its source would cost two context switches
    // a block: it asks for a few blocks at once, yet never waits past a moment for more than
    // one, so a source paced in real time (a capture device) flows within milliseconds.
    // A change asked meanwhile runs here: no block is on its way downstream.
    auto ended = [&] {
      ServeChange(l);
      return in.stopped || quit_ || stopRequested_;
    };
    wakeFrames_ = kWakeBlocks * block;
    if (!cv_.wait_for(l, kBatchWait, [&] { return in.Frames() >= wakeFrames_ || ended(); })) {
      wakeFrames_ = block;
      cv_.wait(l, [&] { return in.Frames() >= block || ended(); });
    }
  } else {
    wakeFrames_ = block;
    cv_.wait_for(l, kPushGrace, [&] {
      ServeChange(l);
      return in.Frames() >= block || in.stopped || quit_ || stopRequested_;
    });
  }
  mixerWaiting_ = false;
  return in.Frames() > 0;
}

void TALAudioMixer::MixBlock(size_t block) {
  const TALWaveFormatExtensible& format = FOut->Format();
  const unsigned channels = format.Channels(), bytes = format.BytesPerSample();
  const bool isFloat = format.IsFloat();
  const size_t align = format.BlockAlign();
  // Rendering, the stream's last block is as long as what remains, not padded.
  size_t frames = RenderMode() ? 0 : block;
  std::vector<Input*>& mixed = FMixed;
  mixed.clear();
  for (auto& inp : FInputs) {
    Input& in = *inp;
    if (!FillInput(in, block)) continue;
    std::lock_guard l(m_);
    in.taken = std::min(in.Frames(), block);
    in.block.resize(block * align);
    in.queue.Pop(in.block.data(), in.taken * align);
    in.mixGain = in.gain.load();
    frames = std::max(frames, in.stopped ? in.taken : block);
    if (in.taken < block && !in.stopped) FUnderruns += block - in.taken;
    if (producersWaiting_ > 0 && in.Frames() < QueueLimit() / 2) cv_.notify_all();
    mixed.push_back(&in);
  }
  FOut->SetFrames(frames);
  uint8_t* out = FOut->Write();
  if (mixed.size() == 1 && mixed[0]->mixGain == 1.0) {
    // One input at unity: its frames are the output as they stand.
    std::memcpy(out, mixed[0]->block.data(), mixed[0]->taken * align);
    FOut->ZeroFrames(mixed[0]->taken, frames - mixed[0]->taken);
    return;
  }
  const size_t samples = frames * channels;
  FAccumulator.assign(samples, 0.0);
  double* acc = FAccumulator.data();
  for (Input* in : mixed) {
    const size_t n = in->taken * channels;
    const uint8_t* p = in->block.data();
    if (isFloat) {
      const double g = in->mixGain;
      const auto* f32 = reinterpret_cast<const float*>(p);
      for (size_t k = 0; k < n; ++k) acc[k] += g * f32[k];
    } else if (bytes == 2) {
      const double g = in->mixGain * (1.0 / 32768.0);
      const auto* s16 = reinterpret_cast<const int16_t*>(p);
      for (size_t k = 0; k < n; ++k) acc[k] += g * s16[k];
    } else {
      const double g = in->mixGain / 2147483648.0;
      for (size_t k = 0; k < n; ++k, p += bytes) acc[k] += g * sample::DecodeNormalized(p, bytes);
    }
  }
  if (isFloat) {
    // Float is not clipped: what goes over full scale stays for the effect and the output to see.
    auto* f32 = reinterpret_cast<float*>(out);
    for (size_t k = 0; k < samples; ++k) f32[k] = static_cast<float>(acc[k]);
  } else if (bytes == 2) {
    auto* s16 = reinterpret_cast<int16_t*>(out);
    for (size_t k = 0; k < samples; ++k) {
      s16[k] = static_cast<int16_t>(std::lrint(std::clamp(acc[k] * 32768.0, -32768.0, 32767.0)));
    }
  } else {
    for (size_t k = 0; k < samples; ++k, out += bytes) {
      sample::EncodeNormalized(out, bytes, std::llrint(std::clamp(acc[k], -1.0, 1.0) * 2147483648.0));
    }
  }
}

void TALAudioMixer::ThreadMain(uint64_t generation) {
  const TAudioThreadMark audioThread;
  TRealtimeThread scheduling(TRealtimeThread::TRole::Audio, "qx-mixer");
  for (;;) {
    {
      std::unique_lock l(m_);
      cv_.wait(l, [&] { return quit_ || startRequested_ || Abandoned(generation); });
      if (quit_ || Abandoned(generation)) return;
      startRequested_ = false;
      FRunning = true;
    }
    scheduling.Live(Live());
    const size_t block = FAudioFormat.BufferSize();
    TALWaveFormatExtensible format;
    {
      std::lock_guard l(m_);
      format = FFormat;
    }
    FOut = IALAudioBuffer::Create(format, block);
    FFramesSent = 0;
    TOWStartWaveOperation start(format);
    FOutputPin.Notify(start);
    FAnnounce = false;
    const auto began = std::chrono::steady_clock::now();
    uint64_t produced = 0;
    bool materialEnded = false;  // every input ran out, rather than a stop asked for
    for (;;) {
      if (!RenderMode()) {
        // A device downstream paces the mixer; without one (no sound server, a device that
        // stopped) the mixer must still not run ahead of real time by more than a moment.
        const auto due = began + std::chrono::microseconds(produced * 1'000'000 /
                                                           FAudioFormat.SampleRate()) -
                         kMaxLead;
        std::unique_lock l(m_);
        cv_.wait_until(l, due, [&] {
          if (Abandoned(generation)) return true;
          ServeChange(l);
          return quit_ || stopRequested_;
        });
      }
      {
        std::unique_lock l(m_);
        if (Abandoned(generation)) return;
        ServeChange(l);
        if (quit_ || stopRequested_) break;
        if (RenderMode()) {
          // Ends when every input that took part has ended and been drained.
          bool more = false, any = false;
          for (auto& in : FInputs) {
            if (!in->started || in->ignored) continue;
            any = true;
            more = more || !in->stopped || in->Frames() > 0;
          }
          if (any && !more) {
            materialEnded = true;
            break;
          }
        }
      }
      MixBlock(block);
      if (FAnnounce.exchange(false)) FOutputPin.Notify(start);
      if (Abandoned(generation)) return;
      if (FOut->Frames() > 0) {
        const size_t frames = FOut->Frames();
        FOutputPin.SubmitBuffer(FOut);
        if (Abandoned(generation)) return;  // back from a component given up on: not ours now
        FFramesSent += frames;
      }
      produced += block;
    }
    // The end of the material lets what follows finish its own (an effect's latency and tail).
    if (materialEnded) {
      FOutputPin.EndStop();
    } else {
      FOutputPin.Stop();
    }
    std::unique_lock l(m_);
    if (Abandoned(generation)) return;
    ServeChange(l);  // asked while the stream ended
    for (auto& in : FInputs) {
      in->started = in->stopped = in->ignored = false;
      in->queue.Clear();
    }
    FRunning = false;
    stopRequested_ = false;
    cv_.notify_all();
  }
}

}  // namespace qx
