#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace qx {

// A read/write lock whose write section is re-entrant for the thread that holds it, and
// which that thread may also enter for reading: component code calls its own locked
// accessors from inside locked sections. Readers are not tracked per thread, so a thread
// that holds only a read section must not ask for the write section (it would wait for
// itself). Readers go ahead while a writer merely waits, so nested read sections are safe.
class TSLLock {
 public:
  void BeginRead();
  void EndRead();
  void BeginWrite();
  void EndWrite();
  bool IsWriteHeldByCurrentThread() const;

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::thread::id writer_;
  unsigned writeDepth_ = 0;
  unsigned writerReads_ = 0;
  unsigned readers_ = 0;
};

class TSLReadSection {
 public:
  explicit TSLReadSection(TSLLock& lock) : lock_(lock) { lock_.BeginRead(); }
  ~TSLReadSection() { lock_.EndRead(); }
  TSLReadSection(const TSLReadSection&) = delete;
  TSLReadSection& operator=(const TSLReadSection&) = delete;

 private:
  TSLLock& lock_;
};

class TSLWriteSection {
 public:
  explicit TSLWriteSection(TSLLock& lock) : lock_(lock) { lock_.BeginWrite(); }
  ~TSLWriteSection() { lock_.EndWrite(); }
  TSLWriteSection(const TSLWriteSection&) = delete;
  TSLWriteSection& operator=(const TSLWriteSection&) = delete;

 private:
  TSLLock& lock_;
};

}  // namespace qx
