#include "TOWOperationQueue.h"

namespace qx {

void TOWOperationQueue::Push(const TOWOperation& op) { Push(op.Clone()); }

void TOWOperationQueue::Push(std::unique_ptr<TOWOperation> op) {
  std::lock_guard l(m_);
  items_.push_back(std::move(op));
}

void TOWOperationQueue::PushBack(const TOWOperation& op) {
  auto copy = op.Clone();
  std::lock_guard l(m_);
  items_.push_front(std::move(copy));
}

std::unique_ptr<TOWOperation> TOWOperationQueue::Pop() {
  std::lock_guard l(m_);
  if (items_.empty()) return nullptr;
  auto op = std::move(items_.front());
  items_.pop_front();
  return op;
}

void TOWOperationQueue::Clear() {
  std::lock_guard l(m_);
  items_.clear();
}

size_t TOWOperationQueue::Count() const {
  std::lock_guard l(m_);
  return items_.size();
}

}  // namespace qx
