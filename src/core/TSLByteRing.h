#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "TSLRealtime.h"

namespace qx {

// A single-producer, single-consumer ring of bytes without locks: what the sound server's
// callback thread and an audio thread exchange. Write and Read move as much as fits and
// return how much moved. Its memory is kept in RAM where the system allows (an audio thread
// touches it every block).
class TSLByteRing {
 public:
  explicit TSLByteRing(size_t capacity = 0) { Resize(capacity); }
  ~TSLByteRing() { TSLRealtime::UnlockMemory(data_.data(), data_.size()); }
  TSLByteRing(const TSLByteRing&) = delete;
  TSLByteRing& operator=(const TSLByteRing&) = delete;
  // Not while either side is active.
  void Resize(size_t capacity) {
    size_t c = 1;
    while (c < capacity) c <<= 1;
    TSLRealtime::UnlockMemory(data_.data(), data_.size());
    data_.assign(c, 0);
    TSLRealtime::LockMemory(data_.data(), data_.size());
    mask_ = c - 1;
    head_ = tail_ = 0;
  }
  size_t Capacity() const { return data_.size(); }
  size_t Available() const { return head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_acquire); }
  size_t Space() const { return Capacity() - Available(); }

  // [producer]
  size_t Write(const uint8_t* p, size_t n) {
    const size_t head = head_.load(std::memory_order_relaxed);
    n = std::min(n, Capacity() - (head - tail_.load(std::memory_order_acquire)));
    const size_t at = head & mask_, first = std::min(n, Capacity() - at);
    std::memcpy(data_.data() + at, p, first);
    std::memcpy(data_.data(), p + first, n - first);
    head_.store(head + n, std::memory_order_release);
    return n;
  }
  // [consumer]
  size_t Read(uint8_t* p, size_t n) {
    const size_t tail = tail_.load(std::memory_order_relaxed);
    n = std::min(n, head_.load(std::memory_order_acquire) - tail);
    const size_t at = tail & mask_, first = std::min(n, Capacity() - at);
    std::memcpy(p, data_.data() + at, first);
    std::memcpy(p + first, data_.data(), n - first);
    tail_.store(tail + n, std::memory_order_release);
    return n;
  }
  // [consumer] Drops everything queued.
  void Discard() { tail_.store(head_.load(std::memory_order_acquire), std::memory_order_release); }

 private:
  std::vector<uint8_t> data_;
  size_t mask_ = 0;
  std::atomic<size_t> head_{0}, tail_{0};
};

}  // namespace qx
