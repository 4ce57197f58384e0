#pragma once

#include <functional>
#include <initializer_list>

#include "TOWOperationQueue.h"
#include "TSLLock.h"

namespace qx {

// Keeps a component's operations in order while part of its work (opening a file, setting up
// a codec) is handed to the UI thread. Operations are dispatched at once on the delivering
// thread until some work is deferred; from then until the UI thread has run the queue, every
// arriving operation waits in it behind that work ("sync mode").
class TOWSyncQueue {
 public:
  // (operation, in-sync: running on the UI thread from the queue) -> go on with the queue
  using Dispatch = std::function<bool(TOWOperation& op, bool inSync)>;

  // `owner` tags the UI-thread requests (cancelled with the owner); `lock` is the section
  // every dispatch runs under.
  TOWSyncQueue(const void* owner, TSLLock& lock, Dispatch dispatch);

  // [delivering thread] Dispatches `op` now, or queues it behind deferred work.
  void Deliver(TOWOperation& op);
  // [inside a dispatch] Queues these operations (copies, in order), enters sync mode and asks
  // the UI thread to run the queue.
  void Defer(std::initializer_list<const TOWOperation*> ops);
  // Enters sync mode without queueing anything yet (the next operation asks the UI thread).
  void EnterSyncMode() { inSync_ = true; }
  // Puts `op` at the front of the queue, to be dispatched next.
  void PushFront(const TOWOperation& op) { queue_.PushBack(op); }
  void Clear() { queue_.Clear(); }
  bool InSyncMode() const { return inSync_; }
  // Runs the queue until it is empty or a dispatch says stop; leaves sync mode.
  void Process(bool synchronized);

 private:
  void RequestProcess();

  const void* owner_;
  TSLLock& lock_;
  Dispatch dispatch_;
  TOWOperationQueue queue_;
  bool inSync_ = false;
};

}  // namespace qx
