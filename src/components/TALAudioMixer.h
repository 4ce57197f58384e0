#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ConvertBuffers.h"
#include "TALAudioFormat.h"
#include "TOWPin.h"
#include "TSLComponent.h"

namespace qx {

// Mixes its inputs into one stream of AudioFormat (44100 Hz stereo 16-bit, 2048-frame
// blocks in this program), each input scaled by its gain, on a thread of its own: each cycle
// takes one block from every input's queue, mixes, and sends the block downstream, so the
// effect host, the equaliser, the meter and the device output all run on this thread.
//
// Pacing: the mixer runs as fast as downstream takes its blocks; in the playback graph the
// device output blocks it when the device is full, so the device's clock paces playback.
// Push sources wait when their queue is full. When an input runs low the mixer pulls
// upstream (a master-pump operation), which is how a pull-style source keeps up.
//
// Device mode (default): an input that has no data in time is filled with silence, the
// stream never runs more than half a second ahead of real time, and it runs until Stop().
// Render mode (also right for a mixer paced by its input, such as the recording mixer
// behind a capture device): the mixer waits for every running input's data and ends the
// stream when all its inputs have ended.
class TALAudioMixer : public TSLComponent {
 public:
  TALAudioMixer(std::string name, size_t inputs);
  ~TALAudioMixer() override;

  TALAudioFormat& AudioFormat() { return FAudioFormat; }
  size_t InputPinCount() const { return FInputs.size(); }
  TOWSinkPin& InputPin(size_t index);
  TOWSourcePin& OutputPin() { return FOutputPin; }

  // [any-thread] The gain of input `index` (1.0 = unity).
  double Gain(size_t index) const;
  void SetGain(size_t index, double gain);
  bool RenderMode() const { return FRenderMode.load(); }
  void SetRenderMode(bool value) { FRenderMode = value; }
  // Live: the stream is heard as it plays (a device, a capture), so the mixer's thread asks
  // for real-time scheduling while it runs one. Not for renders, which should not hold a
  // core at real-time priority.
  bool Live() const { return FLive.load(); }
  void SetLive(bool value) { FLive = value; }

  // [ui-thread] Ends the output stream; the inputs' queues are emptied.
  void Stop();
  // [any-thread] The next block is preceded by a start of stream, so components newly
  // connected downstream (an effect put in while audio runs) learn the format.
  void AnnounceFormat() { FAnnounce = true; }
  bool Running() const { return FRunning.load(); }
  // [ui-thread] Runs `change` (a rewiring downstream: an effect put in or taken out) on the
  // mixer's thread between two blocks while the output stream runs, so that what is
  // downstream is only ever called from the stream's thread; otherwise runs it here. Returns
  // once it has run. Sources waiting for room go on meanwhile, so `change` can take the
  // wiring lock.
  void BetweenBlocks(const std::function<void()>& change);
  // [any-thread] True once every input that took part in the stream has ended and all its
  // frames have been mixed and sent on (or no stream runs): a Stop now cuts nothing off.
  bool InputsPlayed();
  // [any-thread] Waits up to `timeout` for the output stream to end; true when it has.
  bool WaitStopped(std::chrono::milliseconds timeout);
  // [ui-thread] The mixer's thread is stuck below (in a plug-in that never returns): it is
  // left to itself and a fresh thread takes its place, with no stream running and the queues
  // empty. The old thread, should it ever come back, ends without touching anything. Whatever
  // holds it (the stuck component) must be cut out of the graph and never be called again.
  void AbandonThread();
  // Frames sent downstream in the current (or last) stream.
  uint64_t FramesSent() const { return FFramesSent.load(); }
  // Frames of silence filled in for inputs that had no data in time (device mode).
  uint64_t InputUnderruns() const { return FUnderruns.load(); }

 private:
  class FrameQueue;
  struct Input;
  bool InputDispatch(size_t index, TOWOperation& op);
  void ThreadMain(uint64_t generation);
  bool Abandoned(uint64_t generation) const { return generation != FGeneration.load(); }
  bool FillInput(Input& in, size_t block);
  size_t QueueLimit() const;  // frames an input holds before its source waits
  void MixBlock(size_t block);
  // [mixer-thread] Runs an asked change, if any; `l` holds m_ before and after.
  void ServeChange(std::unique_lock<std::mutex>& l);

  TALAudioFormat FAudioFormat;
  TALWaveFormatExtensible FFormat;  // of the running stream, fixed at its start
  std::vector<std::unique_ptr<Input>> FInputs;
  TOWSourcePin FOutputPin;
  std::atomic<bool> FRenderMode{false};
  std::atomic<bool> FLive{true};
  std::atomic<bool> FRunning{false};
  std::atomic<bool> FAnnounce{false};
  std::atomic<uint64_t> FUnderruns{0};
  std::atomic<uint64_t> FFramesSent{0};

  std::mutex m_;
  std::condition_variable cv_;  // inputs' data and space, start and stop
  bool quit_ = false;
  bool startRequested_ = false;
  bool stopRequested_ = false;
  bool mixerWaiting_ = false;   // the mixer waits for an input's data
  size_t wakeFrames_ = 0;       // ... and wants to be woken once it has this many frames
  int producersWaiting_ = 0;    // sources wait for room
  const std::function<void()>* change_ = nullptr;  // asked by BetweenBlocks, not yet run
  std::thread FThread;
  std::thread::id threadId_;
  std::atomic<uint64_t> FGeneration{0};  // of the thread that serves the mixer now

  // Mixer-thread state.
  TALAudioBufferRef FOut;
  std::vector<double> FAccumulator;
  std::vector<Input*> FMixed;  // the inputs that take part in this block
};

}  // namespace qx
