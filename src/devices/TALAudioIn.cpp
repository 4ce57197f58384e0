#include "TALAudioIn.h"

#include <chrono>

#include "MainThreadExecute.h"
#include "TPulseContext.h"
#include "TSLRealtime.h"

namespace qx {

namespace {
pa_sample_format_t PulseFormat(unsigned bits) {
  return bits == 8 ? PA_SAMPLE_U8 : bits == 16 ? PA_SAMPLE_S16LE : bits == 24 ? PA_SAMPLE_S24LE : PA_SAMPLE_S32LE;
}
}  // namespace

TALAudioIn::TALAudioIn(std::string name)
    : TSLComponent(std::move(name)),
      FOutputPin(this, "Output", TOWPinDataType::Audio, [](TOWPin&, TOWOperation&) {
        return false;  // a device source: nothing to pull
      }) {}

TALAudioIn::~TALAudioIn() {
  DisconnectPins();
  SetEnabled(false);
  MainThreadCancel(this);
}

void TALAudioIn::SetEnabled(bool value) {
  if (value == FEnabled.load()) return;
  if (value) {
    if (!OpenStream()) return;
    FEnabled = true;
    FStopThread = false;
    FThread = std::thread([this] { ThreadMain(); });
  } else {
    FEnabled = false;
    FStopThread = true;
    if (FThread.joinable()) FThread.join();
    CloseStream();
  }
}

bool TALAudioIn::OpenStream() {
  FContext = TPulseContext::Get();
  const std::string device = DeviceName();
  if (!FContext) {
    Error("No sound server is running", 0);
    return false;
  }
  const TALWaveFormatExtensible f(SampleRate(), Channels(), Bits(), Channels() == 1 ? 1u : 3u);
  pa_sample_spec sampleFormat{PulseFormat(f.BitsPerSample()), f.SampleRate(), static_cast<uint8_t>(f.Channels())};
  // Eight seconds of room: bursts of two seconds fit whole (see the class comment).
  FRing.Resize(8 * static_cast<size_t>(f.AvgBytesPerSec()));
  FBlockAlign = f.BlockAlign();
  FOverflows = 0;
  FLostBytes = 0;
  FLostFrames = 0;
  FDelivered = 0;
  FFinished = false;
  bool ok = false;
  {
    TPulseContext::Lock lock(FContext);
    pa_channel_map map;
    pa_channel_map_init_extend(&map, sampleFormat.channels, PA_CHANNEL_MAP_WAVEEX);
    pa_stream* s = pa_stream_new(FContext->Context(), "Quillmox recording", &sampleFormat, &map);
    if (s) {
      pa_stream_set_read_callback(s, &TALAudioIn::ReadCallback, this);
      pa_stream_set_overflow_callback(s, &TALAudioIn::OverflowCallback, this);
      pa_stream_set_state_callback(
          s, [](pa_stream*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
          FContext->Loop());
      pa_buffer_attr attr;
      attr.maxlength = static_cast<uint32_t>(-1);
      attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
      // Fragments of one block: small and steady latency.
      attr.fragsize = static_cast<uint32_t>(BufferSize() * f.BlockAlign());
      if (pa_stream_connect_record(s, device.empty() ? nullptr : device.c_str(), &attr,
                                   PA_STREAM_ADJUST_LATENCY) >= 0) {
        for (;;) {
          const auto state = pa_stream_get_state(s);
          if (state == PA_STREAM_READY) {
            ok = true;
            break;
          }
          if (!PA_STREAM_IS_GOOD(state)) break;
          pa_threaded_mainloop_wait(FContext->Loop());
        }
      }
      if (ok) {
        FStream = s;
        FDeviceLost = false;
        // From now on a failed or ended stream is the device (or the server) going away; our
        // own close removes this callback first.
        pa_stream_set_state_callback(
            s,
            [](pa_stream* st, void* self) {
              if (!PA_STREAM_IS_GOOD(pa_stream_get_state(st))) static_cast<TALAudioIn*>(self)->FDeviceLost = true;
            },
            this);
      } else {
        pa_stream_set_read_callback(s, nullptr, nullptr);
        pa_stream_set_overflow_callback(s, nullptr, nullptr);
        pa_stream_set_state_callback(s, nullptr, nullptr);
        pa_stream_unref(s);
      }
    }
  }
  if (!ok) Error("Cannot record from the sound device " + (device.empty() ? std::string("(default)") : device), 0);
  return ok;
}

void TALAudioIn::CloseStream() {
  pa_stream* s = FStream.exchange(nullptr);
  if (!s) return;
  TPulseContext::Lock lock(FContext);
  pa_stream_set_read_callback(s, nullptr, nullptr);
  pa_stream_set_overflow_callback(s, nullptr, nullptr);
  pa_stream_set_state_callback(s, nullptr, nullptr);
  pa_stream_disconnect(s);
  pa_stream_unref(s);
}

void TALAudioIn::ReadCallback(pa_stream* s, size_t, void* self) {
  // The server's thread: copy into the ring, nothing else.
  auto* in = static_cast<TALAudioIn*>(self);
  const void* data = nullptr;
  size_t n = 0;
  while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &n) >= 0 && n > 0) {
    // A hole (no data) is audio the server lost: it counts as lost, not as silence.
    const size_t w = data ? in->FRing.Write(static_cast<const uint8_t*>(data), n) : 0;
    if (w < n) {
      const uint64_t lost = in->FLostBytes += n - w;
      in->FLostFrames = lost / in->FBlockAlign;
    }
    pa_stream_drop(s);
  }
}

void TALAudioIn::OverflowCallback(pa_stream*, void* self) { ++static_cast<TALAudioIn*>(self)->FOverflows; }

void TALAudioIn::ThreadMain() {
  // A capture is always live: a late block here is audio the device overwrites.
  TRealtimeThread scheduling(TRealtimeThread::TRole::Audio, "qx-capture");
  scheduling.Live(true);
  const TALWaveFormatExtensible f(SampleRate(), Channels(), Bits(), Channels() == 1 ? 1u : 3u);
  TOWStartWaveOperation start(f);
  FOutputPin.Notify(start);
  const size_t frames = BufferSize();
  auto buffer = IALAudioBuffer::Create(f, frames);
  const auto wait = std::chrono::microseconds(frames * 1'000'000 / f.SampleRate() / 4 + 1);
  // The next block: a whole one, or the last part up to the limit.
  const auto nextFrames = [&] {
    const uint64_t limit = FFrameLimit.load(), done = FDelivered.load();
    const uint64_t left = limit ? (limit > done ? limit - done : 0) : frames;
    return static_cast<size_t>(std::min<uint64_t>(frames, left));
  };
  const auto deliver = [&](size_t n) {
    buffer->SetFrames(n);
    FRing.Read(buffer->Write(), buffer->ByteSize());
    FOutputPin.SubmitBuffer(buffer);
    FDelivered += n;
  };
  while (!FStopThread && !FDeviceLost) {
    const size_t n = nextFrames();
    if (n == 0) break;  // the limit is reached
    if (FRing.Available() < n * f.BlockAlign()) {
      std::this_thread::sleep_for(wait);
      continue;
    }
    deliver(n);
  }
  // What the device delivered up to the stop is recorded too (within the limit).
  for (size_t n; (n = std::min(nextFrames(), FRing.Available() / f.BlockAlign())) > 0;) deliver(n);
  FOutputPin.Stop();  // the recording ends whole, with everything that came
  FFinished = true;
  if (FDeviceLost) {
    const std::string device = DeviceName();
    MainThreadExecute(this, true, [this, device] {
      Error("The capture device " + (device.empty() ? std::string("(default)") : device) +
                " went away (the sound server stopped or the device was removed)",
            0);
    });
  }
}

}  // namespace qx
