#include "TOWSyncQueue.h"

#include "MainThreadExecute.h"

namespace qx {

TOWSyncQueue::TOWSyncQueue(const void* owner, TSLLock& lock, Dispatch dispatch)
    : owner_(owner), lock_(lock), dispatch_(std::move(dispatch)) {}

void TOWSyncQueue::Deliver(TOWOperation& op) {
  TSLWriteSection w(lock_);
  if (inSync_) {
    queue_.Push(op);
    RequestProcess();
  } else if (queue_.Count() > 0) {
    queue_.Push(op);
    Process(false);
  } else {
    // Nothing waits ahead of it: no copy through the queue.
    dispatch_(op, false);
  }
}

void TOWSyncQueue::Defer(std::initializer_list<const TOWOperation*> ops) {
  inSync_ = true;
  for (const TOWOperation* op : ops) queue_.Push(*op);
  RequestProcess();
}

void TOWSyncQueue::RequestProcess() {
  MainThreadExecute(owner_, false, [this] { Process(true); });
}

void TOWSyncQueue::Process(bool synchronized) {
  TSLWriteSection w(lock_);
  while (auto op = queue_.Pop()) {
    if (!dispatch_(*op, synchronized)) break;
  }
  inSync_ = false;
}

}  // namespace qx
