#include "TALAudioIn.h"

#include <chrono>

#include "MainThreadExecute.h"
#include "TPulseContext.h"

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
  // A second of room: the capture thread takes blocks out far faster than that.
  FRing.Resize(f.AvgBytesPerSec());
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
    if (data) {
      const size_t w = in->FRing.Write(static_cast<const uint8_t*>(data), n);
      if (w < n) ++in->FOverflows;
    }
    pa_stream_drop(s);
  }
}

void TALAudioIn::OverflowCallback(pa_stream*, void* self) { ++static_cast<TALAudioIn*>(self)->FOverflows; }

void TALAudioIn::ThreadMain() {
  const TALWaveFormatExtensible f(SampleRate(), Channels(), Bits(), Channels() == 1 ? 1u : 3u);
  TOWStartWaveOperation start(f);
  FOutputPin.Notify(start);
  const size_t frames = BufferSize();
  auto buffer = IALAudioBuffer::Create(f, frames);
  const size_t bytes = buffer->ByteSize();
  const auto wait = std::chrono::microseconds(frames * 1'000'000 / f.SampleRate() / 4 + 1);
  while (!FStopThread) {
    if (FRing.Available() < bytes) {
      std::this_thread::sleep_for(wait);
      continue;
    }
    FRing.Read(buffer->Write(), bytes);
    FOutputPin.SubmitBuffer(buffer);
  }
  // What the device delivered up to the stop is recorded too.
  const size_t rest = FRing.Available() / f.BlockAlign();
  if (rest > 0) {
    buffer->SetFrames(std::min(rest, frames));
    FRing.Read(buffer->Write(), buffer->ByteSize());
    FOutputPin.SubmitBuffer(buffer);
  }
  FOutputPin.Stop();
}

}  // namespace qx
