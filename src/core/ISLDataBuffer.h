#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace qx {

class ISLDataBuffer;
using TSLDataBufferRef = std::shared_ptr<ISLDataBuffer>;

// A reference-counted block of bytes, carried by binary pins (Ogg packet records).
class ISLDataBuffer {
 public:
  static TSLDataBufferRef Create(size_t size);
  static TSLDataBufferRef Create(const uint8_t* data, size_t size);

  explicit ISLDataBuffer(size_t size) : data_(size) {}

  size_t Size() const { return data_.size(); }
  const uint8_t* Read() const { return data_.data(); }
  uint8_t* Write() { return data_.data(); }
  void Resize(size_t size) { data_.resize(size); }
  TSLDataBufferRef Clone() const { return Create(data_.data(), data_.size()); }

 private:
  std::vector<uint8_t> data_;
};

}  // namespace qx
