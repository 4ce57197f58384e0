#include "TSLLock.h"

namespace qx {

void TSLLock::BeginRead() {
  std::unique_lock l(m_);
  if (writeDepth_ > 0 && writer_ == std::this_thread::get_id()) {
    ++writerReads_;
    return;
  }
  cv_.wait(l, [&] { return writeDepth_ == 0; });
  ++readers_;
}

void TSLLock::EndRead() {
  std::unique_lock l(m_);
  if (writeDepth_ > 0 && writer_ == std::this_thread::get_id() && writerReads_ > 0) {
    --writerReads_;
    return;
  }
  if (--readers_ == 0) cv_.notify_all();
}

void TSLLock::BeginWrite() {
  std::unique_lock l(m_);
  const auto me = std::this_thread::get_id();
  if (writeDepth_ > 0 && writer_ == me) {
    ++writeDepth_;
    return;
  }
  cv_.wait(l, [&] { return writeDepth_ == 0 && readers_ == 0; });
  writer_ = me;
  writeDepth_ = 1;
}

void TSLLock::EndWrite() {
  std::unique_lock l(m_);
  if (--writeDepth_ == 0) {
    writer_ = std::thread::id();
    cv_.notify_all();
  }
}

bool TSLLock::IsWriteHeldByCurrentThread() const {
  std::lock_guard l(m_);
  return writeDepth_ > 0 && writer_ == std::this_thread::get_id();
}

}  // namespace qx
