/*
 * Packs an Ogg packet into a flat byte record and rebuilds packets from a stream of such records.
 * Feed moves between two states, filling the fixed header and then the payload, and hands each
 * finished packet to the callback. The fill counters keep their values between calls, so blocks
 * must arrive in stream order, with Reset called whenever a different stream begins.
 */
#include "TALOggPacketReassembler.h"

#include <algorithm>
#include <cstring>

namespace qx {

namespace {

template <class T>
void PutLE(uint8_t* p, T v) {
  auto u = static_cast<std::make_unsigned_t<T>>(v);
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}

template <class T>
T GetLE(const uint8_t* p) {
  std::make_unsigned_t<T> u = 0;
  for (size_t i = 0; i < sizeof(T); ++i) u |= static_cast<decltype(u)>(p[i]) << (8 * i);
  return static_cast<T>(u);
}

}  // namespace

TSLDataBufferRef MakeOggPacketRecord(const ogg_packet& p) {
  const auto n = static_cast<size_t>(std::max<long>(p.bytes, 0));
  auto block = ISLDataBuffer::Create(TALOggPacketReassembler::kHeaderSize + n);
  uint8_t* b = block->Write();
  PutLE<int32_t>(b, static_cast<int32_t>(n));
  PutLE<int64_t>(b + 4, p.granulepos);
  PutLE<int64_t>(b + 12, p.packetno);
  PutLE<int32_t>(b + 20, p.b_o_s ? 1 : 0);
  PutLE<int32_t>(b + 24, p.e_o_s ? 1 : 0);
  if (n) std::memcpy(b + TALOggPacketReassembler::kHeaderSize, p.packet, n);
  return block;
}

void TALOggPacketReassembler::Reset() {
  headerFill_ = 0;
  dataFill_ = 0;
  packet_ = {};
}

bool TALOggPacketReassembler::Feed(const uint8_t* data, size_t size, const PacketAction& action) {
  while (size > 0) {
    if (headerFill_ < kHeaderSize) {
      const size_t take = std::min(size, kHeaderSize - headerFill_);
      std::memcpy(header_ + headerFill_, data, take);
      headerFill_ += take;
      data += take;
      size -= take;
      if (headerFill_ < kHeaderSize) return true;
      const int32_t n = GetLE<int32_t>(header_);
      if (n < 0 || n > kMaxPacketBytes) {
        Reset();
        return false;
      }
      packet_.bytes = n;
      packet_.granulepos = GetLE<int64_t>(header_ + 4);
      packet_.packetno = GetLE<int64_t>(header_ + 12);
      packet_.b_o_s = GetLE<int32_t>(header_ + 20) != 0;
      packet_.e_o_s = GetLE<int32_t>(header_ + 24) != 0;
      // The buffer only grows, and growing may move it, so packet_.packet is set once the payload
      // is complete.
      if (data_.size() < static_cast<size_t>(n)) data_.resize(static_cast<size_t>(n));
      dataFill_ = 0;
    }
    const auto n = static_cast<size_t>(packet_.bytes);
    // An empty payload takes nothing and is complete at once, even at the end of a block.
    const size_t take = std::min(size, n - dataFill_);
    if (take) std::memcpy(data_.data() + dataFill_, data, take);
    dataFill_ += take;
    data += take;
    size -= take;
    if (dataFill_ < n) return true;
    packet_.packet = data_.data();
    // Cleared before the callback, which may call Reset itself; the payload stays in data_ until
    // the next record overwrites it.
    headerFill_ = 0;
    dataFill_ = 0;
    action(packet_);
  }
  return true;
}

}  // namespace qx
