#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "TOWOperation.h"
#include "TSLComponent.h"

namespace qx {

// Base of filters and sinks that render buffers one at a time (the recording writers, the
// Vorbis encoder and decoder).
//
// With Threading off (the default) a buffer is rendered on the thread that delivers it.
// With Threading on, StreamStart starts a processing thread and BufferOperation queues a
// copy of each buffer for it, so the delivering thread (say, a capture thread) never waits
// on a disk; StreamStop lets that thread finish its queue before it ends, so no buffer
// handed over is lost.
//
// The buffer path: BufferOperation -> [processing thread] -> FilterPump (under the output
// write lock) -> RenderAudio or RenderData.
class TSLThreadedFilter : public TSLComponent {
 public:
  explicit TSLThreadedFilter(std::string name = {});
  ~TSLThreadedFilter() override;

  bool Enabled() const { return GetProperty(FEnabled); }
  void SetEnabled(bool value);
  bool Threading() const { return GetProperty(FThreading); }
  // Takes effect at the next StreamStart.
  void SetThreading(bool value) { SetProperty(FThreading, value); }

  // [any-thread] Drops the buffers still queued for the processing thread (nothing to do
  // with Threading off).
  void FlushQueue();
  size_t QueuedCount() const;
  bool HasProcessingThread() const;

 protected:
  virtual void DoEnabledChange() {}
  virtual void StreamStart();
  virtual void StreamStop();
  // When enabled, hands the buffer operation on: queued to the processing thread or
  // rendered at once. Returns true.
  bool BufferOperation(TOWOperation& op);
  virtual bool FilterPump(TOWOperation& op);
  virtual bool RenderAudio(IALAudioBuffer& buffer);
  virtual bool RenderData(ISLDataBuffer& block);
  // [any-thread but the processing thread] Waits until the processing thread has rendered
  // everything queued.
  void WaitForQueueEmpty();
  // A derived destructor calls this first: disconnects the pins and ends the processing
  // thread while the derived render routines still exist.
  virtual void BeforeDestruction();

  bool FEnabled = true;
  bool FThreading = false;

 private:
  void StopThread(bool finishQueue);
  void ThreadMain();

  mutable std::mutex qm_;
  std::condition_variable qcv_;
  std::deque<std::unique_ptr<TOWOperation>> queue_;
  bool busy_ = false;
  bool stopThread_ = false;
  std::thread thread_;
};

}  // namespace qx
