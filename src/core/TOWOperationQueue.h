#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "TOWOperation.h"

namespace qx {

// A locked FIFO of operations that a component keeps beyond the call that brought them
// (the writers' queue while a file is being opened on the UI thread). It stores clones, so
// the samples of a queued buffer are the queue's own.
class TOWOperationQueue {
 public:
  // [any-thread] Append at the end.
  void Push(const TOWOperation& op);
  void Push(std::unique_ptr<TOWOperation> op);
  // [any-thread] Insert at the front, so it is taken next.
  void PushBack(const TOWOperation& op);
  // [any-thread] Take from the front; null when empty.
  std::unique_ptr<TOWOperation> Pop();
  void Clear();
  size_t Count() const;

 private:
  mutable std::mutex m_;
  std::deque<std::unique_ptr<TOWOperation>> items_;
};

}  // namespace qx
