#include "TALMultiInputComponent.h"

#include <cstring>

#include <algorithm>
#include <stdexcept>

#include "MainThreadExecute.h"
#include "SampleCodec.h"

namespace qx {

struct TALMultiInputComponent::Input {
  std::unique_ptr<TOWSinkPin> pin;
  TALWaveFormatExtensible format;  // as the input's stream arrives
  bool started = false;
  bool ignored = false;   // the source declared it sends nothing
  bool stopped = false;
  bool endStop = false;
  bool running = false;   // part of the current running set
  bool loaded = false;    // loaded during the current step
  // Queued frames, in the input's channels and width, at the running rate once running.
  TALAudioBufferRef queue;
  size_t head = 0, count = 0;
  TALBufferConverter converter;
  TALAudioBufferRef converted;
};

TALMultiInputComponent::TALMultiInputComponent(std::string name, size_t inputPins,
                                               size_t outputPins)
    : TSLComponent(std::move(name)) {
  SetInputPinCount(inputPins);
  SetOutputPinCount(outputPins);
}

TALMultiInputComponent::~TALMultiInputComponent() { DisconnectPins(); }

TOWSinkPin& TALMultiInputComponent::InputPin(size_t index) { return *inputs_.at(index)->pin; }

void TALMultiInputComponent::SetInputPinCount(size_t count) {
  TSLWriteSection w(FInputLock);
  if (running_) throw std::logic_error("input pins cannot change while the stream runs");
  while (inputs_.size() > count) inputs_.pop_back();
  while (inputs_.size() < count) {
    const size_t index = inputs_.size();
    auto in = std::make_unique<Input>();
    in->pin = std::make_unique<TOWSinkPin>(
        this, "Input " + std::to_string(index), TOWPinDataType::Audio,
        [this, index](TOWPin&, TOWOperation& op) { return SinkDispatch(index, op); });
    inputs_.push_back(std::move(in));
  }
}

void TALMultiInputComponent::SetOutputPinCount(size_t count) {
  TSLWriteSection w(FOutputLock);
  while (outputs_.size() > count) outputs_.pop_back();
  while (outputs_.size() < count) {
    const size_t index = outputs_.size();
    outputs_.push_back(std::make_unique<TOWSourcePin>(
        this, "Output " + std::to_string(index), TOWPinDataType::Audio,
        [this, index](TOWPin&, TOWOperation& op) { return SourceDispatch(index, op); }));
  }
}

bool TALMultiInputComponent::Running() const {
  TSLReadSection r(FInputLock);
  return running_;
}

TALWaveFormatExtensible TALMultiInputComponent::RunningFormat() const {
  TSLReadSection r(FInputLock);
  return runningFormat_;
}

void TALMultiInputComponent::SetOutputBufferSize(uint32_t frames) {
  TSLWriteSection w(FInputLock);
  FOutputBufferSize = std::max<uint32_t>(frames, 1);
}

bool TALMultiInputComponent::SourceDispatch(size_t, TOWOperation& op) {
  bool any = false;
  for (auto& in : inputs_) any = in->pin->Notify(op) || any;
  return any;
}

bool TALMultiInputComponent::SendOutput(size_t index, TALAudioBufferRef buffer) {
  if (index >= outputs_.size()) return false;
  const size_t frames = buffer->Frames();
  if (validFrames_ >= frames) return outputs_[index]->SubmitBuffer(std::move(buffer));
  // The stream's last block: the padding stays in here, the stream keeps its length.
  buffer->SetFrames(validFrames_);
  const bool r = outputs_[index]->SubmitBuffer(buffer);
  buffer->SetFrames(frames);
  return r;
}

bool TALMultiInputComponent::SubmitOutput(size_t index, TALAudioBufferRef buffer) {
  return index < outputs_.size() && outputs_[index]->SubmitBuffer(std::move(buffer));
}

bool TALMultiInputComponent::SinkDispatch(size_t index, TOWOperation& op) {
  TSLWriteSection w(FInputLock);
  Input& in = *inputs_.at(index);
  switch (op.Kind()) {
    case TOWOperationKind::StartWave:
      OnStart(in, op.As<TOWStartWaveOperation>()->Format);
      return true;
    case TOWOperationKind::SuppliedBuffer:
      if (auto* audio = op.As<TOWSuppliedBufferOperation>()->Audio.get()) OnBuffer(in, *audio);
      return true;
    case TOWOperationKind::Stop:
      OnStop(in, op.As<TOWStopOperation>()->EndStop);
      return true;
    case TOWOperationKind::IgnoreStream:
      if (!in.started) {
        in.ignored = true;
        TryStartRunning();
      }
      return true;
    default: {
      bool any = false;
      for (auto& out : outputs_) any = out->Notify(op) || any;
      return any;
    }
  }
}

void TALMultiInputComponent::OnStart(Input& in, const TALWaveFormatExtensible& format) {
  in.format = format;
  in.started = true;
  in.ignored = false;
  in.stopped = false;
  in.endStop = false;
  in.head = in.count = 0;
  in.converter.Reset();
  if (running_) {
    // A latecomer joins the running stream; the running format does not change mid-stream.
    in.running = true;
    return;
  }
  TryStartRunning();
}

void TALMultiInputComponent::TryStartRunning() {
  if (running_) return;
  bool anyStarted = false;
  for (auto& in : inputs_) {
    if (!in->pin->IsConnected() || in->ignored) continue;
    if (!in->started) return;
    anyStarted = true;
  }
  if (!anyStarted) return;

  uint32_t rate = 0;
  uint16_t bits = 0;
  unsigned channels = 0;
  bool isFloat = floatStream_;  // one float input makes the stream float: nothing is clipped here
  for (auto& in : inputs_) {
    in->running = in->pin->IsConnected() && in->started && !in->ignored;
    if (!in->running) continue;
    rate = std::max(rate, in->format.SampleRate());
    bits = std::max(bits, in->format.ValidBitsPerSample());
    isFloat = isFloat || in->format.IsFloat();
    channels += in->format.Channels();
  }
  channels = std::min<unsigned>(channels, IALAudioBuffer::kMaxChannels);
  const uint32_t mask = channels == 1 ? 1u : (channels == 2 ? 3u : 0u);
  runningFormat_ = TALWaveFormatExtensible(rate, static_cast<uint16_t>(channels), bits, mask);
  runningFormat_.SetFloat(isFloat);
  if (channels == 1 || channels == 2) {
    // A single input keeps its own speaker mask.
    for (auto& in : inputs_) {
      if (in->running && in->format.Channels() == channels) {
        runningFormat_.SetChannelMask(in->format.ChannelMask());
      }
    }
  }

  // Backlog queued at an input's own rate moves to the running rate.
  for (auto& in : inputs_) {
    if (!in->running || in->format.SampleRate() == rate || in->count == 0) continue;
    auto backlog = IALAudioBuffer::Create(in->format, in->count);
    in->queue->CopyFramesTo(in->head, in->count, *backlog, 0);
    in->head = in->count = 0;
    Append(*in, *backlog);
  }
  running_ = true;
  StreamStarted();
  TOWStartWaveOperation start(runningFormat_);
  for (auto& out : outputs_) out->Notify(start);
  ProcessReady();
}

void TALMultiInputComponent::OnBuffer(Input& in, const IALAudioBuffer& buffer) {
  if (in.stopped) return;  // the stream has ended
  // Joined mid-stream (put into a running graph): the buffer's own format starts it.
  if (!in.started) OnStart(in, buffer.Format());
  Append(in, buffer);
  if (running_) ProcessReady();
}

void TALMultiInputComponent::Append(Input& in, const IALAudioBuffer& buffer) {
  const IALAudioBuffer* src = &buffer;
  TALWaveFormatExtensible qformat = in.format;
  if (running_) qformat.SetSampleRate(runningFormat_.SampleRate());
  if (buffer.SampleRate() != qformat.SampleRate()) {
    if (!in.converted || !(in.converted->Format() == qformat)) {
      in.converted = IALAudioBuffer::Create(qformat, 0);
    }
    in.converter.Convert(buffer, *in.converted);
    src = in.converted.get();
  }
  if (!in.queue || !(in.queue->Format() == qformat)) {
    in.queue = IALAudioBuffer::Create(qformat, std::max<size_t>(4 * GetOutputBufferSize(), 1));
    in.head = in.count = 0;
  }
  const size_t n = src->Frames();
  if (in.head + in.count + n > in.queue->Frames()) {
    if (in.head > 0) {
      in.queue->CopyFramesTo(in.head, in.count, *in.queue, 0);
      in.head = 0;
    }
    if (in.count + n > in.queue->Frames()) in.queue->SetFrames(2 * (in.count + n));
  }
  src->CopyFramesTo(0, n, *in.queue, in.head + in.count);
  in.count += n;
}

void TALMultiInputComponent::Consume(Input& in, size_t frames) {
  frames = std::min(frames, in.count);
  in.head += frames;
  in.count -= frames;
  if (in.count == 0) in.head = 0;
}

bool TALMultiInputComponent::LoadInput(size_t index, IALAudioBuffer& buffer) {
  if (index >= inputs_.size() || !inputs_[index]->running) return false;
  Input& in = *inputs_[index];
  const size_t want = buffer.Frames();
  const size_t got =
      in.count ? in.queue->CopyFramesTo(in.head, std::min(want, in.count), buffer, 0) : 0;
  buffer.ZeroFrames(got, want - got);
  Consume(in, got);
  in.loaded = true;
  return true;
}

unsigned TALMultiInputComponent::LoadInputChannels(size_t index, IALAudioBuffer& buffer,
                                                   unsigned firstChannel) {
  if (index >= inputs_.size() || !inputs_[index]->running) return 0;
  Input& in = *inputs_[index];
  const unsigned ch = in.format.Channels();
  const size_t want = buffer.Frames();
  const size_t got = std::min(want, in.count);
  const unsigned sb = in.format.BytesPerSample(), db = buffer.Format().BytesPerSample();
  const unsigned sl = in.format.SampleLayout(), dl = buffer.Format().SampleLayout();
  const size_t sAlign = in.format.BlockAlign(), dAlign = buffer.Format().BlockAlign();
  const unsigned last = std::min<unsigned>(firstChannel + ch, buffer.Channels());
  if (firstChannel == 0 && ch == buffer.Channels() && sl == dl) {
    // The input fills the block in the block's own sample format: its frames as they are.
    if (got) std::memcpy(buffer.Write(), in.queue->Read() + in.head * sAlign, got * sAlign);
    buffer.ZeroFrames(got, want - got);
    Consume(in, got);
    in.loaded = true;
    return ch;
  }
  for (unsigned c = firstChannel; c < last; ++c) {
    const uint8_t* s =
        got ? in.queue->Read() + in.head * sAlign + (c - firstChannel) * sb : nullptr;
    uint8_t* d = buffer.Write() + c * db;
    for (size_t f = 0; f < want; ++f, d += dAlign) {
      if (sl == sample::kFloat32 || dl == sample::kFloat32) {
        sample::EncodeUnit(d, dl, f < got ? sample::DecodeUnit(s + f * sAlign, sl) : 0.0);
      } else {
        sample::EncodeNormalized(d, db, f < got ? sample::DecodeNormalized(s + f * sAlign, sb) : 0);
      }
    }
  }
  Consume(in, got);
  in.loaded = true;
  return ch;
}

void TALMultiInputComponent::Step(size_t block) {
  QX_AUDIO_THREAD();
  for (auto& in : inputs_) in->loaded = false;
  {
    TSLWriteSection w(FOutputLock);
    for (int n = 1; CalculateSendOutput() && n < kMaxRepeatedSteps; ++n) {
    }
  }
  for (auto& in : inputs_) {
    if (in->running && !in->loaded) Consume(*in, block);
  }
}

void TALMultiInputComponent::ProcessReady() {
  const size_t block = GetOutputBufferSize();
  for (;;) {
    bool anyData = false;
    validFrames_ = 0;
    for (auto& in : inputs_) {
      if (!in->running) continue;
      if (in->count < block && !in->stopped) return;
      anyData = anyData || in->count > 0;
      validFrames_ = std::max(validFrames_, std::min<size_t>(in->count, block));
    }
    if (!anyData) return;
    Step(block);
  }
}

bool TALMultiInputComponent::StepHeld() {
  if (!running_) return false;
  QX_AUDIO_THREAD();
  const size_t block = GetOutputBufferSize();
  validFrames_ = 0;
  for (auto& in : inputs_) {
    if (in->running) validFrames_ = std::max(validFrames_, std::min<size_t>(in->count, block));
  }
  if (validFrames_ > 0) Step(block);
  return true;
}

void TALMultiInputComponent::LeaveStream() {
  TSLWriteSection w(FInputLock);
  if (!StepHeld()) return;
  TSLWriteSection s(FStopLock);
  IntStop();
}

void TALMultiInputComponent::ProcessHeld() {
  TSLWriteSection w(FInputLock);
  StepHeld();
}

void TALMultiInputComponent::OnStop(Input& in, bool endStop) {
  if (!in.started) return;
  if (endStop && in.converted && running_) {
    // The end of the material: what the resampler still holds belongs to it.
    in.converter.Drain(*in.converted);
    if (in.converted->Frames() > 0) Append(in, *in.converted);
  }
  in.stopped = true;
  in.endStop = endStop;
  if (!running_) {
    // Stopped before the others started: it no longer holds up the start.
    in.started = false;
    in.head = in.count = 0;
    TryStartRunning();
    return;
  }
  ProcessReady();
  bool allEnd = true;
  for (auto& i : inputs_) {
    if (!i->running) continue;
    if (!i->stopped) return;
    allEnd = allEnd && i->endStop;
  }
  if (allEnd) {
    const size_t block = GetOutputBufferSize();
    while (ContinuesAfterEnd()) {
      validFrames_ = block;
      Step(block);
    }
  }
  {
    TSLWriteSection s(FStopLock);
    IntStop();
  }
  for (auto& out : outputs_) {
    if (allEnd) {
      out->EndStop();
    } else {
      out->Stop();
    }
  }
}

void TALMultiInputComponent::IntStop() {
  running_ = false;
  for (auto& in : inputs_) {
    in->running = in->started = in->stopped = in->ignored = false;
    in->head = in->count = 0;
  }
}

}  // namespace qx
