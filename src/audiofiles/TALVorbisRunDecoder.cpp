#include "TALVorbisRunDecoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qx {

namespace {
// x 32767, saturated, rounded to nearest even as lrintf does: adding and taking away 1.5 * 2^23
// leaves the nearest integer (the float's unit there is 1), which then converts exactly.
// Written without branches or libm (and built without trapping math) so that the loops below
// become vector code; without -ffast-math the compiler keeps the two steps.
[[gnu::always_inline]] inline int16_t ToInt16(float x) {
  // Clamping comes first because converting an out-of-range float to an integer is undefined: an
  // input of 1.5 gives 49150.5, held to 32767.
  const float v = std::min(std::max(x * 32767.0f, -32768.0f), 32767.0f);
  // A tie shows the rounding: 2.5 becomes 12582914 and then 2, while 3.5 becomes 12582916 and then
  // 4.
  const float rounded = (v + 12582912.0f) - 12582912.0f;
  return static_cast<int16_t>(static_cast<int32_t>(rounded));
}

// Forced inlining gives each caller its own copy, so the AVX2 caller's copy is built with the
// wider instructions.
[[gnu::always_inline]] inline void StoreStereoLoop(const float* __restrict left, const float* __restrict right,
                                                   size_t count, int16_t* __restrict out) {
  for (size_t f = 0; f < count; ++f) {
    out[2 * f] = ToInt16(left[f]);
    out[2 * f + 1] = ToInt16(right[f]);
  }
}

// The same loop twice as wide, for processors with AVX2 (chosen at run time, not by an ifunc
// resolver: those run before the sanitizers' runtimes are ready).
__attribute__((target("avx2"))) void StoreStereoAvx2(const float* left, const float* right, size_t count, int16_t* out) {
  StoreStereoLoop(left, right, count, out);
}

void StoreStereo(const float* left, const float* right, size_t count, int16_t* out) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) {
    StoreStereoAvx2(left, right, count, out);
  } else {
    StoreStereoLoop(left, right, count, out);
  }
}

void StoreChannel(const float* __restrict in, size_t count, unsigned stride, int16_t* __restrict out) {
  for (size_t f = 0; f < count; ++f) out[f * stride] = ToInt16(in[f]);
}
}  // namespace

void VorbisStoreInt16(float* const* pcm, size_t count, unsigned channels, int16_t* out) {
  if (channels == 2) {
    StoreStereo(pcm[0], pcm[1], count, out);
    return;
  }
  // Each channel starts at its own offset and steps by the channel count: with 6 channels, channel
  // 2 fills out[2], out[8], out[14].
  for (unsigned c = 0; c < channels; ++c) StoreChannel(pcm[c], count, channels, out + c);
}

TALVorbisRunDecoder::TALVorbisRunDecoder(unsigned threads, size_t runPackets)
    : runPackets_(std::max<size_t>(runPackets, 1)) {
  for (unsigned i = 0; i < std::max(threads, 1u); ++i) workers_.emplace_back([this] { WorkerMain(); });
}

TALVorbisRunDecoder::~TALVorbisRunDecoder() {
  Stop();
  {
    std::lock_guard l(m_);
    quit_ = true;
  }
  work_.notify_all();
  for (auto& t : workers_) t.join();
}

void TALVorbisRunDecoder::Start(vorbis_info* info) {
  Stop();
  std::lock_guard l(m_);
  info_ = info;
}

void TALVorbisRunDecoder::Stop() {
  std::unique_lock l(m_);
  // A worker still decoding an old run sees the changed number afterwards and doesn't mark that
  // run done.
  ++generation_;
  runs_.clear();
  info_ = nullptr;
  open_.reset();
  last_ = {};
  lastData_.clear();
  // The queue is already empty, so no worker can claim another run; waiting releases m_, which
  // workers need to lower busy_.
  finished_.wait(l, [&] { return busy_ == 0; });
}

void TALVorbisRunDecoder::Add(const ogg_packet& packet) {
  if (!open_) {
    open_ = std::make_shared<Run>();
    if (!lastData_.empty()) {
      // The packet before the run sets up the overlap its first packet needs.
      open_->primed = true;
      open_->data = lastData_;
      open_->packets.push_back(last_);
    }
  }
  Run& run = *open_;
  const size_t bytes = packet.bytes > 0 ? static_cast<size_t>(packet.bytes) : 0;
  // Packets are kept as offsets, since pointers would dangle when data grows and reallocates.
  const Packet p{run.data.size(), bytes, packet.granulepos, packet.packetno, packet.e_o_s != 0};
  run.data.insert(run.data.end(), packet.packet, packet.packet + bytes);
  run.packets.push_back(p);
  // The priming packet isn't counted: with a limit of 96, a primed run needs at least 97 entries
  // before a page end cuts it.
  if (run.packets.size() - (run.primed ? 1 : 0) >= runPackets_ && packet.granulepos != -1) {
    last_ = p;
    last_.offset = 0;
    lastData_.assign(packet.packet, packet.packet + bytes);
    Send();
  }
}

void TALVorbisRunDecoder::Flush() {
  if (open_ && open_->packets.size() > (open_->primed ? 1u : 0u)) Send();
  open_.reset();
}

void TALVorbisRunDecoder::Send() {
  {
    std::lock_guard l(m_);
    // After Stop there is no stream to decode against, so the run is dropped.
    if (info_) runs_.push_back(std::move(open_));
  }
  open_.reset();
  work_.notify_one();
}

bool TALVorbisRunDecoder::Full() const {
  std::lock_guard l(m_);
  // With 4 workers this turns true at the ninth run, counting decoded runs that nobody has taken
  // yet.
  return runs_.size() > 2 * workers_.size();
}

bool TALVorbisRunDecoder::Take(std::vector<int16_t>& pcm, bool wait) {
  std::unique_lock l(m_);
  if (runs_.empty() || (!wait && !runs_.front()->done)) return false;
  finished_.wait(l, [&] { return runs_.empty() || runs_.front()->done; });
  if (runs_.empty()) return false;
  pcm.swap(runs_.front()->pcm);
  // The caller's last buffer goes to a later run: memory already in use is written again
  // instead of fresh pages being faulted in and cleared for every run.
  auto& old = runs_.front()->pcm;
  if (old.capacity() > 0 && spares_.size() < workers_.size() + 2) spares_.push_back(std::move(old));
  runs_.pop_front();
  return true;
}

void TALVorbisRunDecoder::WorkerMain() {
  for (;;) {
    std::shared_ptr<Run> run;
    vorbis_info* info;
    uint64_t generation;
    {
      std::unique_lock l(m_);
      auto next = [&] {
        return std::find_if(runs_.begin(), runs_.end(), [](const auto& r) { return !r->started; });
      };
      work_.wait(l, [&] { return quit_ || next() != runs_.end(); });
      if (quit_) return;
      run = *next();
      run->started = true;
      if (!spares_.empty()) {
        run->pcm = std::move(spares_.back());
        spares_.pop_back();
      }
      info = info_;
      generation = generation_;
      ++busy_;
    }
    Decode(info, *run);
    {
      std::lock_guard l(m_);
      --busy_;
      if (generation == generation_) run->done = true;
    }
    finished_.notify_all();
  }
}

void TALVorbisRunDecoder::Decode(vorbis_info* info, Run& run) {
  vorbis_dsp_state dsp;
  vorbis_block block;
  if (vorbis_synthesis_init(&dsp, info) != 0) return;
  vorbis_block_init(&dsp, &block);
  const auto channels = static_cast<unsigned>(info->channels);
  // A recycled buffer keeps the size it last held: growing it clears only what is new.
  std::vector<int16_t>& out = run.pcm;
  const size_t expected = run.packets.size() * static_cast<size_t>(vorbis_info_blocksize(info, 1) / 2) * channels;
  if (out.capacity() < expected) out.reserve(expected);
  size_t used = 0;
  for (const Packet& p : run.packets) {
    ogg_packet op = {};
    op.packet = run.data.data() + p.offset;
    op.bytes = static_cast<long>(p.bytes);
    op.granulepos = p.granulepos;
    op.packetno = p.packetno;
    op.e_o_s = p.eos;
    if (vorbis_synthesis(&block, &op) == 0) vorbis_synthesis_blockin(&dsp, &block);
    float** pcm;
    int got;
    while ((got = vorbis_synthesis_pcmout(&dsp, &pcm)) > 0) {
      const size_t n = static_cast<size_t>(got) * channels;
      if (out.size() < used + n) out.resize(std::max(used + n, out.size() + out.size() / 2));
      VorbisStoreInt16(pcm, static_cast<size_t>(got), channels, out.data() + used);
      used += n;
      vorbis_synthesis_read(&dsp, got);
    }
  }
  out.resize(used);
  vorbis_block_clear(&block);
  vorbis_dsp_clear(&dsp);
}

}  // namespace qx
