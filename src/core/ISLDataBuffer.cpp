#include "ISLDataBuffer.h"

#include <algorithm>

namespace qx {

TSLDataBufferRef ISLDataBuffer::Create(size_t size) { return std::make_shared<ISLDataBuffer>(size); }

TSLDataBufferRef ISLDataBuffer::Create(const uint8_t* data, size_t size) {
  auto b = std::make_shared<ISLDataBuffer>(size);
  if (size > 0) std::copy(data, data + size, b->Write());
  return b;
}

}  // namespace qx
