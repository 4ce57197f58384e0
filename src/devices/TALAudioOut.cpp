#include "TALAudioOut.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "MainThreadExecute.h"
#include "SampleCodec.h"
#include "TOWPin.h"
#include "TPulseContext.h"

namespace qx {

namespace {

pa_sample_format_t PulseFormat(unsigned bits) {
  switch (bits) {
    case 8:
      return PA_SAMPLE_U8;
    case 16:
      return PA_SAMPLE_S16LE;
    case 24:
      return PA_SAMPLE_S24LE;
    default:
      return PA_SAMPLE_S32LE;
  }
}

// How long a write may wait for room before the device counts as gone.
constexpr auto kStallLimit = std::chrono::seconds(2);

}  // namespace

TALAudioOut::TALAudioOut(std::string name)
    : TSLComponent(std::move(name)),
      FInputPin(this, "Input", TOWPinDataType::Audio,
                [this](TOWPin&, TOWOperation& op) { return Dispatch(op); }) {}

TALAudioOut::~TALAudioOut() {
  DisconnectPins();
  CloseStream(false);
  MainThreadCancel(this);
}

bool TALAudioOut::Dispatch(TOWOperation& op) {
  switch (op.Kind()) {
    case TOWOperationKind::StartWave: {
      const auto& f = op.As<TOWStartWaveOperation>()->Format;
      if (IsOpen()) return true;  // a repeated start in a running stream
      OpenStream(f);
      return true;
    }
    case TOWOperationKind::SuppliedBuffer: {
      auto* b = op.As<TOWSuppliedBufferOperation>();
      if (b->Audio && Enabled() && IsOpen() && !FBroken) Write(*b->Audio);
      return true;
    }
    case TOWOperationKind::Stop:
      CloseStream(true);
      return true;
    default:
      return false;
  }
}

bool TALAudioOut::OpenStream(const TALWaveFormatExtensible& f) {
  FContext = TPulseContext::Get();
  if (!FContext) {
    ReportLost("No sound server is running");
    return false;
  }
  pa_sample_spec sampleFormat{PulseFormat(f.BitsPerSample()), f.SampleRate(),
                      static_cast<uint8_t>(f.Channels())};
  FFromFloat = f.IsFloat();
  FClipped = 0;
  FBytesPerSecond = f.AvgBytesPerSec();
  const size_t prefill = FBytesPerSecond * PrefillMs() / 1000 / f.BlockAlign() * f.BlockAlign();
  // Room for the prefill and a few mixer blocks on top.
  FRing.Resize(prefill + FBytesPerSecond / 4);
  FBroken = FDraining = FFlush = false;
  const std::string device = DeviceName();
  TPulseContext::Lock lock(FContext);
  pa_channel_map map;
  pa_channel_map_init_extend(&map, sampleFormat.channels, PA_CHANNEL_MAP_WAVEEX);
  pa_stream* s = pa_stream_new(FContext->Context(), "Quillmox playback", &sampleFormat, &map);
  if (!s) return false;
  pa_stream_set_write_callback(s, &TALAudioOut::WriteCallback, this);
  pa_stream_set_underflow_callback(s, &TALAudioOut::UnderflowCallback, this);
  pa_stream_set_state_callback(
      s, [](pa_stream*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
      FContext->Loop());
  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(prefill);
  attr.prebuf = static_cast<uint32_t>(-1);
  // The server asks for more in quarters of the prefill, not in the small default steps: a
  // quarter still leaves three on the way, and the client (this process) wakes a few dozen
  // times a second instead of a few hundred.
  attr.minreq = static_cast<uint32_t>(prefill / 4 / f.BlockAlign() * f.BlockAlign());
  attr.fragsize = static_cast<uint32_t>(-1);
  if (pa_stream_connect_playback(s, device.empty() ? nullptr : device.c_str(), &attr,
                                 PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) < 0) {
    pa_stream_unref(s);
    return false;
  }
  for (;;) {
    const auto state = pa_stream_get_state(s);
    if (state == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(state)) {
      pa_stream_set_write_callback(s, nullptr, nullptr);
      pa_stream_set_underflow_callback(s, nullptr, nullptr);
      pa_stream_set_state_callback(s, nullptr, nullptr);
      pa_stream_unref(s);
      ReportLost("Cannot play on the sound device " + (device.empty() ? std::string("(default)") : device));
      return false;
    }
    pa_threaded_mainloop_wait(FContext->Loop());
  }
  FStream = s;
  return true;
}

void TALAudioOut::WriteCallback(pa_stream* s, size_t bytes, void* self) {
  // The server's thread: copy from the ring, nothing else.
  auto* out = static_cast<TALAudioOut*>(self);
  if (out->FFlush.exchange(false)) out->FRing.Discard();
  size_t n = std::min(bytes, out->FRing.Available());
  if (n == 0) return;
  void* data = nullptr;
  if (pa_stream_begin_write(s, &data, &n) < 0 || !data) return;
  n = out->FRing.Read(static_cast<uint8_t*>(data), n);
  pa_stream_write(s, data, n, nullptr, 0, PA_SEEK_RELATIVE);
  // Pairs with the writer's flag and check: either it sees the room or it is woken.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (out->FWaiting.load()) {
    { std::lock_guard lock(out->FRoomLock); }
    out->FRoom.notify_one();
  }
}

void TALAudioOut::UnderflowCallback(pa_stream*, void* self) {
  auto* out = static_cast<TALAudioOut*>(self);
  if (!out->FDraining) ++out->FUnderflows;
}

void TALAudioOut::Write(const IALAudioBuffer& buffer) {
  const uint8_t* p = buffer.Read();
  size_t left = buffer.ByteSize();
  if (FFromFloat) {
    // Same size as float: the ring's byte counts hold. The scratch grows to the largest block
    // once and is reused.
    if (FScratch.size() < left) FScratch.resize(left);
    uint64_t clipped = 0;
    for (size_t i = 0; i < left; i += 4) clipped += sample::EncodeUnit(&FScratch[i], 4, sample::DecodeUnit(p + i, sample::kFloat32));
    if (clipped) FClipped.fetch_add(clipped, std::memory_order_relaxed);
    p = FScratch.data();
  }
  auto stalledSince = std::chrono::steady_clock::now();
  while (left > 0) {
    const size_t n = FRing.Write(p, left);
    p += n;
    left -= n;
    if (left == 0) break;
    if (n > 0) stalledSince = std::chrono::steady_clock::now();
    if (std::chrono::steady_clock::now() - stalledSince > kStallLimit) {
      FBroken = true;
      ReportLost("The sound device stopped taking audio");
      return;
    }
    // Full: sleep until the server has taken enough for the rest (woken by its callback; the
    // time limit only bounds how late a stalled device is noticed). The wiring lock is let go
    // of meanwhile: this wait is most of a live stream's time, and a rewiring elsewhere (a
    // measurement's own pins let go, an effect put in) would otherwise wait for the stream
    // to end, since the delivering thread takes the lock again the moment it returns.
    const TOWPin::DeliveryPause pause;
    std::unique_lock lock(FRoomLock);
    FWaiting.store(true);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    FRoom.wait_for(lock, std::chrono::milliseconds(100), [&] { return FRing.Space() >= std::min(left, FRing.Capacity() / 2); });
    FWaiting.store(false);
  }
  // Before playback starts the server needs to be told there is data to fetch.
  if (pa_stream* s = FStream.load()) {
    TPulseContext::Lock lock(FContext);
    if (pa_stream_writable_size(s) > 0) WriteCallback(s, pa_stream_writable_size(s), this);
  }
}

void TALAudioOut::Flush() {
  FFlush = true;
  if (pa_stream* s = FStream.load()) {
    TPulseContext::Lock lock(FContext);
    pa_operation* op = pa_stream_flush(s, nullptr, nullptr);
    if (op) pa_operation_unref(op);
  }
}

void TALAudioOut::CloseStream(bool drain) {
  pa_stream* s = FStream.exchange(nullptr);
  if (!s) return;
  if (drain && !FBroken) {
    // What is queued still plays: the ring empties into the server, then the server drains.
    FDraining = true;
    const auto until = std::chrono::steady_clock::now() + kStallLimit;
    while (FRing.Available() > 0 && std::chrono::steady_clock::now() < until) {
      {
        TPulseContext::Lock lock(FContext);
        const size_t w = pa_stream_writable_size(s);
        if (w > 0 && w != static_cast<size_t>(-1)) WriteCallback(s, w, this);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    TPulseContext::Lock lock(FContext);
    pa_operation* op = pa_stream_drain(
        s, [](pa_stream*, int, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
        FContext->Loop());
    if (op) {
      while (pa_operation_get_state(op) == PA_OPERATION_RUNNING &&
             pa_stream_get_state(s) == PA_STREAM_READY) {
        pa_threaded_mainloop_wait(FContext->Loop());
      }
      pa_operation_unref(op);
    }
  }
  TPulseContext::Lock lock(FContext);
  pa_stream_set_write_callback(s, nullptr, nullptr);
  pa_stream_set_underflow_callback(s, nullptr, nullptr);
  pa_stream_set_state_callback(s, nullptr, nullptr);
  pa_stream_disconnect(s);
  pa_stream_unref(s);
}

void TALAudioOut::ReportLost(const std::string& why) {
  MainThreadExecute(this, true, [this, why] { Error(why, 0); });
}

}  // namespace qx
