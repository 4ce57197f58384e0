// Packet records cut anywhere: the reassembler must never read or allocate out of bounds.
#include <cstddef>
#include <cstdint>

#include "TALOggPacketReassembler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t cut = 1 + data[0] % 64;
  qx::TALOggPacketReassembler r;
  size_t total = 0;
  for (size_t pos = 1; pos < size; pos += cut) {
    const size_t n = std::min(cut, size - pos);
    r.Feed(data + pos, n, [&](ogg_packet& p) { total += static_cast<size_t>(p.bytes); });
  }
  return 0;
}
