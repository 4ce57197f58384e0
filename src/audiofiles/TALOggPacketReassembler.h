#pragma once

#include <ogg/ogg.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "ISLDataBuffer.h"

namespace qx {

// The packet record: one Ogg packet as a byte block on a binary pin, little-endian:
//   0 length n (int32) | 4 granule position (int64) | 12 packet number (int64)
//   20 beginning-of-stream (int32) | 24 end-of-stream (int32) | 28 n data bytes
TSLDataBufferRef MakeOggPacketRecord(const ogg_packet& packet);

// Rebuilds packets from the blocks of a binary stream, which it treats as one continuous
// byte stream: a record may be split across blocks and a block may hold several records.
// The packet data lives in a buffer the reassembler reuses, so a steady stream allocates
// nothing.
class TALOggPacketReassembler {
 public:
  static constexpr size_t kHeaderSize = 28;
  // No Ogg packet we produce or play comes near this; a larger length is a corrupt record.
  static constexpr int32_t kMaxPacketBytes = 16 * 1024 * 1024;

  using PacketAction = std::function<void(ogg_packet& packet)>;

  // Feeds one block; `action` runs for every packet completed by it, in order. Returns
  // false, and starts afresh, when a record header is malformed (a negative or oversized
  // length); the rest of that block is dropped.
  bool Feed(const uint8_t* data, size_t size, const PacketAction& action);
  bool Feed(const ISLDataBuffer& block, const PacketAction& action) {
    return Feed(block.Read(), block.Size(), action);
  }
  // Clears a partly rebuilt record (at a stream start and when a file is begun).
  void Reset();
  bool Pending() const { return headerFill_ > 0; }

 private:
  uint8_t header_[kHeaderSize] = {};
  size_t headerFill_ = 0;
  std::vector<uint8_t> data_;
  size_t dataFill_ = 0;
  ogg_packet packet_ = {};
};

}  // namespace qx
