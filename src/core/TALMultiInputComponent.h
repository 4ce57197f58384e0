#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ConvertBuffers.h"
#include "IALAudioBuffer.h"
#include "TOWPin.h"
#include "TSLComponent.h"

namespace qx {

// Base of components with several audio inputs that work in fixed blocks (the effect
// hosts). Each input pin queues whatever block sizes arrive; once every connected input
// has started (or declared it sends nothing, with an ignore-stream operation; a buffer
// arriving without a start starts its input in the buffer's own format) the component
// runs in one format: the highest rate, the widest sample and the sum of the channel
// counts of those inputs. Inputs at a lower rate are resampled to it on arrival.
//
// Whenever every running input holds a block of GetOutputBufferSize() frames (an input that
// has stopped counts as ready), the base calls CalculateSendOutput under the output write
// lock, which loads inputs with LoadInput and sends with SendOutput. A step that returns
// true is repeated at once, at most 301 times in a row. Every step consumes one block from
// every running input, loaded or not, so inputs stay aligned. When all running inputs have
// stopped, what is left is processed in a last block: as long as the real remainder when the
// component takes short blocks (StepLength), otherwise padded with silence and sent downstream
// only as long as the remainder, so the stream keeps its length; then IntStop runs under the
// stop lock and the stop goes downstream.
//
// Threads: operations arriving at the inputs are handled under the input write lock on the
// delivering thread, so StreamStarted and every step run there. The working buffers of a
// step are the derived class's; the base allocates only when a queue must grow past the
// largest backlog it has held.
class TALMultiInputComponent : public TSLComponent {
 public:
  static constexpr int kMaxRepeatedSteps = 301;

  TALMultiInputComponent(std::string name, size_t inputPins, size_t outputPins);
  ~TALMultiInputComponent() override;

  size_t InputPinCount() const { return inputs_.size(); }
  size_t OutputPinCount() const { return outputs_.size(); }
  TOWSinkPin& InputPin(size_t index);
  TOWSourcePin& OutputPin(size_t index) { return *outputs_.at(index); }

  // [ui-thread] Not while running.
  void SetInputPinCount(size_t count);
  void SetOutputPinCount(size_t count);

  bool Running() const;
  TALWaveFormatExtensible RunningFormat() const;

  virtual uint32_t GetOutputBufferSize() const { return FOutputBufferSize; }
  // [audio-thread] Taken out of a running graph: processes and sends what the inputs hold
  // short of a block (padded, and sent as long as it really is), then ends its own stream
  // without telling the outputs (what follows goes on with another source). Left running, it
  // would take the next stream it is put into as a latecomer to the old one, in the old format.
  void LeaveStream();
  // [input-thread] What the inputs hold short of a block is processed and sent as one step,
  // and the stream goes on: for a feeder whose own stream ended on a short block, while what
  // follows it (silence for a tail) still comes as whole blocks.
  void ProcessHeld();
  void SetOutputBufferSize(uint32_t frames);

 protected:
  // Streams run in 32-bit float whatever the inputs carry (an effect host: a plug-in's output
  // above full scale must reach the end of the graph unclipped). Set before streams start.
  void SetFloatStream(bool value) { floatStream_ = value; }
  // [input-thread] Every input has ended with its material (not a stop): true asks for one
  // more step with silent input, a block long (a plug-in's latency and tail still to come
  // out). Asked again after every such step; the stream ends at the first false.
  virtual bool ContinuesAfterEnd() { return false; }
  // [input-thread] The frames of the current step's block that carry input (fewer than a
  // block only in the stream's last one; a block after the end).
  size_t StepFrames() const { return validFrames_; }
  // [input-thread] The frames the current step processes: a block, or StepFrames when the
  // component takes a short last block. A plug-in host gives its plug-in this many.
  size_t StepLength() const { return TakesShortBlocks() ? validFrames_ : FOutputBufferSize; }
  // Whether the stream's last block is processed as long as it really is. Padded, a plug-in
  // that works on whole blocks of its own (a filter that updates per block) would change the
  // frames before the padding; only a plug-in that needs every block full is padded.
  virtual bool TakesShortBlocks() const { return false; }
  // [input-thread] A block out as it is, whatever StepFrames says.
  bool SubmitOutput(size_t index, TALAudioBufferRef buffer);
  // [input-thread] The running format is known; runs before the start goes downstream.
  virtual void StreamStarted() {}
  // [input-thread] One processing step; true asks for another step at once.
  virtual bool CalculateSendOutput() = 0;
  // [input-thread] The inputs have stopped. An override calls the base last: it ends the
  // running state and sends the stop downstream.
  virtual void IntStop();
  // Operations arriving at output pin `index` from downstream. By default they go upstream
  // through every connected input pin.
  virtual bool SourceDispatch(size_t index, TOWOperation& op);

  // [input-thread] Loads the next block of input `index` into `buffer` (running format,
  // buffer.Frames() frames), converting channels and sample width; frames the input does
  // not have are silence. False when `index` is not a running input.
  bool LoadInput(size_t index, IALAudioBuffer& buffer);
  // [input-thread] Like LoadInput, but places input `index`'s own channels at channels
  // [firstChannel, firstChannel + its channel count) of `buffer` (converting only the sample
  // width), leaving the others as they are: inputs laid side by side in one buffer. Returns
  // the input's channel count (0 when it is not a running input).
  unsigned LoadInputChannels(size_t index, IALAudioBuffer& buffer, unsigned firstChannel);
  bool SendOutput(size_t index, TALAudioBufferRef buffer);

  uint32_t FOutputBufferSize = 1024;

 private:
  struct Input;
  bool SinkDispatch(size_t index, TOWOperation& op);
  void OnStart(Input& in, const TALWaveFormatExtensible& format);
  void OnBuffer(Input& in, const IALAudioBuffer& buffer);
  void OnStop(Input& in, bool endStop);
  void TryStartRunning();
  void ProcessReady();
  void Step(size_t block);
  bool StepHeld();
  void Append(Input& in, const IALAudioBuffer& buffer);
  void Consume(Input& in, size_t frames);

  std::vector<std::unique_ptr<Input>> inputs_;
  std::vector<std::unique_ptr<TOWSourcePin>> outputs_;
  bool running_ = false;
  TALWaveFormatExtensible runningFormat_;
  bool floatStream_ = false;
  size_t validFrames_ = SIZE_MAX;  // real frames in the current step's block
};

}  // namespace qx
