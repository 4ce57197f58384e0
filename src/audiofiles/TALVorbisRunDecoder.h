#pragma once

#include <ogg/ogg.h>
#include <vorbis/codec.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qx {

// The library's float samples (one plane per channel) to interleaved 16-bit: x 32767,
// rounded, saturated.
void VorbisStoreInt16(float* const* pcm, size_t count, unsigned channels, int16_t* out);

// Decodes a Vorbis stream's audio packets on worker threads and hands the samples back in
// stream order, for rendering faster than one core decodes.
//
// The packets are cut into runs of whole pages; each run is decoded by a fresh synthesis
// state. A Vorbis packet depends on the one before it only through the overlap of their
// windows, and a fresh state withholds the output of its first packet, so a run after the
// first starts with the packet before it and yields exactly the samples one state decoding
// the whole stream would. Runs end at a page end (a packet with a granule position), so the
// state of the next run learns the stream position from its first packet and trims the
// stream's last packet as a single state does.
class TALVorbisRunDecoder {
 public:
  // Packets per run before it is cut at the next page end.
  static constexpr size_t kRunPackets = 96;

  explicit TALVorbisRunDecoder(unsigned threads, size_t runPackets = kRunPackets);
  ~TALVorbisRunDecoder();
  TALVorbisRunDecoder(const TALVorbisRunDecoder&) = delete;
  TALVorbisRunDecoder& operator=(const TALVorbisRunDecoder&) = delete;

  // Starts a stream of `info`, whose headers are read and from which one synthesis state has
  // been made already (that builds the code books every state shares). Drops the previous
  // stream's runs. `info` must stay valid until Stop().
  void Start(vorbis_info* info);
  // Drops every run and waits until no worker uses the stream's `info` any more.
  void Stop();

  // Queues a copy of one audio packet.
  void Add(const ogg_packet& packet);
  // Sends what is queued as a last run (the stream's end).
  void Flush();
  unsigned Threads() const { return static_cast<unsigned>(workers_.size()); }
  // More runs are sent and not yet taken than keep every worker busy (two each): the reader
  // should wait for the oldest, which also bounds the memory a fast reader can fill.
  bool Full() const;
  // The oldest run's samples, interleaved 16-bit; with `wait`, waits until it is decoded.
  // False when no run is pending (or, without `wait`, the oldest is not decoded yet).
  bool Take(std::vector<int16_t>& pcm, bool wait);

 private:
  struct Packet {
    size_t offset, bytes;
    int64_t granulepos, packetno;
    bool eos;
  };
  struct Run {
    std::vector<uint8_t> data;
    std::vector<Packet> packets;  // the first one only primes the state when `primed`
    bool primed = false;
    bool started = false, done = false;
    std::vector<int16_t> pcm;
  };

  void Send();
  void WorkerMain();
  void Decode(vorbis_info* info, Run& run);

  const size_t runPackets_;
  mutable std::mutex m_;
  std::condition_variable work_, finished_;
  std::deque<std::shared_ptr<Run>> runs_;  // in stream order
  std::vector<std::vector<int16_t>> spares_;  // sample buffers handed back, for the next runs
  vorbis_info* info_ = nullptr;
  uint64_t generation_ = 0;
  int busy_ = 0;
  bool quit_ = false;
  std::vector<std::thread> workers_;

  // Producer side (the thread that adds packets).
  std::shared_ptr<Run> open_;
  Packet last_ = {};
  std::vector<uint8_t> lastData_;
};

}  // namespace qx
