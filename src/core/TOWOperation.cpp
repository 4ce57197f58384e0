#include "TOWOperation.h"

namespace qx {

std::unique_ptr<TOWOperation> TOWSuppliedBufferOperation::Clone() const {
  auto copy = std::make_unique<TOWSuppliedBufferOperation>();
  if (Audio) copy->Audio = Audio->Clone();
  if (Data) copy->Data = Data->Clone();
  return copy;
}

uint64_t TOWMasterPumpOperation::NewID() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace qx
