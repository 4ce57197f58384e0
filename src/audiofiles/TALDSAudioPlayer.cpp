#include "TALDSAudioPlayer.h"

#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <mutex>

#include "MainThreadExecute.h"
#include "ProgramFiles.h"
#include "TSLRealtime.h"

namespace qx {

std::unique_ptr<IALFileDecoder> CreateFileDecoder(std::string& why) {
  using Factory = IALFileDecoder* (*)();
  static Factory factory = nullptr;
  static std::string error;
  static std::once_flag once;
  std::call_once(once, [] {
    // The build tree's lib/ beside bin/, or the installation's module folder. Never unloaded.
    const std::string path = ProgramFile("libqx_ffdecoder.so", kInstalledLibDir, "../lib");
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
      const char* e = dlerror();
      error = "the decoder module cannot be loaded: " + std::string(e ? e : path);
      return;
    }
    factory = reinterpret_cast<Factory>(dlsym(module, "QxCreateFileDecoder"));
    if (!factory) error = "the decoder module " + path + " has no entry point";
  });
  if (!factory) {
    why = error;
    return nullptr;
  }
  return std::unique_ptr<IALFileDecoder>(factory());
}

TALDSAudioPlayer::TALDSAudioPlayer(std::string name)
    : TSLComponent(std::move(name)),
      FOutputPin(this, "Output", TOWPinDataType::Audio, [](TOWPin&, TOWOperation&) {
        return false;  // a push source: pulls from below have nothing to do here
      }) {}

TALDSAudioPlayer::~TALDSAudioPlayer() {
  DisconnectPins();
  StopThread();
  MainThreadCancel(this);
}

bool TALDSAudioPlayer::Opened() const {
  std::lock_guard l(m_);
  return FDecoder != nullptr;
}

TALWaveFormatExtensible TALDSAudioPlayer::Format() const {
  std::lock_guard l(m_);
  return FDecoder ? FFormat : TALWaveFormatExtensible();
}

void TALDSAudioPlayer::SetFileName(const std::string& name) {
  SetProperty(FFileName, name, [this] { Close(); });
}

bool TALDSAudioPlayer::Open() {
  if (Opened()) return true;
  const std::string name = FileName();
  if (name.empty()) return false;
  std::string why;
  auto d = CreateFileDecoder(why);
  int64_t samples = 0;
  IALFileDecoder::Format f;
  IALFileDecoder::Request request;
  request.rate = FOutputRate.load();
  if (d) why = d->Open(name, request, samples, f);
  if (!why.empty()) {
    Error("Can't open file : " + name + " . (" + why + ")", 0);
    return false;
  }
  FSamplesCount = samples;
  FCurrentSample = 0;
  std::lock_guard l(m_);
  FDecoder = std::move(d);
  FFormat = TALWaveFormatExtensible(f.rate, f.channels, f.bits, f.mask);
  FFormat.SetFloat(f.isFloat);
  FSourceChannels = f.sourceChannels;
  return true;
}

void TALDSAudioPlayer::Close() {
  SetEnabled(false);
  std::lock_guard l(m_);
  FDecoder.reset();
  FSamplesCount = 0;
  FCurrentSample = 0;
}

void TALDSAudioPlayer::SetEnabled(bool value) {
  if (value) {
    if (FEnabled.load() || !Open()) return;
    FEnabled = true;
    StartThread();
  } else {
    FEnabled = false;
    StopThread();
  }
}

void TALDSAudioPlayer::Pause() {
  FPaused = true;
}

void TALDSAudioPlayer::Resume() {
  FPaused = false;
  cv_.notify_all();
}

void TALDSAudioPlayer::SetCurrentSample(int64_t frame) {
  frame = std::max<int64_t>(frame, 0);
  FSeekTarget = frame;
  FCurrentSample = frame;
  cv_.notify_all();
}

int64_t TALDSAudioPlayer::CurrentTime() const {
  const uint32_t rate = Format().SampleRate();
  return rate ? CurrentSample() * 10'000'000 / rate : 0;
}

void TALDSAudioPlayer::SetCurrentTime(int64_t time) {
  const uint32_t rate = Format().SampleRate();
  if (rate) SetCurrentSample(time * rate / 10'000'000);
}

void TALDSAudioPlayer::StartThread() {
  StopThread();
  std::lock_guard l(m_);
  stopThread_ = false;
  FThread = std::thread([this] { ThreadMain(); });
}

void TALDSAudioPlayer::RequestStop() {
  {
    std::lock_guard l(m_);
    stopThread_ = true;
  }
  cv_.notify_all();
}

void TALDSAudioPlayer::StopThread() {
  std::thread t;
  {
    std::lock_guard l(m_);
    stopThread_ = true;
    t = std::move(FThread);
  }
  cv_.notify_all();
  if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
}

void TALDSAudioPlayer::PublishProgress() {
  if (!OnProgress || FProgressPending.exchange(true)) return;
  MainThreadExecute(this, true, [this] {
    FProgressPending = false;
    if (OnProgress) OnProgress(this, 0, SamplesCount(), CurrentSample());
  });
}

void TALDSAudioPlayer::ThreadMain() {
  const TAudioThreadMark audioThread;
  // Decoding keeps the mixer's queue full: on a busy machine it must not wait behind every
  // other process (a raised ordinary priority; the mixer itself is the real-time one).
  TRealtimeThread scheduling(TRealtimeThread::TRole::Feeder, "qx-decode");
  scheduling.Live(true);
  IALFileDecoder* d;
  TALWaveFormatExtensible format;
  {
    std::lock_guard l(m_);
    d = FDecoder.get();
    format = FFormat;
  }
  if (!d) return;
  TOWStartWaveOperation start(format);
  FOutputPin.Notify(start);
  const size_t block = BufferSize();
  auto buffer = IALAudioBuffer::Create(format, block);
  size_t fill = 0;
  std::vector<uint8_t> decoded;
  bool ended = false;
  int64_t blockStart = 0;
  for (;;) {
    {
      std::unique_lock l(m_);
      cv_.wait(l, [&] { return stopThread_ || !FPaused.load() || FSeekTarget.load() >= 0; });
      if (stopThread_) break;
    }
    const int64_t target = FSeekTarget.exchange(-1);
    if (target >= 0) {
      d->Seek(target);
      fill = 0;
      blockStart = target;
    }
    if (FPaused.load()) continue;
    int64_t first = 0;
    size_t frames = 0;
    if (!d->Next(decoded, first, frames)) {
      ended = true;
      break;
    }
    size_t pos = 0;
    const size_t align = format.BlockAlign();
    if (fill == 0) blockStart = first;
    while (pos < frames) {
      const size_t take = std::min(frames - pos, block - fill);
      std::memcpy(buffer->Write() + fill * align, decoded.data() + pos * align, take * align);
      fill += take;
      pos += take;
      if (fill == block) {
        FOutputPin.SubmitBuffer(buffer);  // waits while downstream is full
        blockStart += static_cast<int64_t>(block);
        if (FSeekTarget.load() < 0) FCurrentSample = blockStart;
        fill = 0;
        PublishProgress();
        if (stopThread_) break;
      }
    }
  }
  if (ended) {
    if (fill > 0) {
      buffer->SetFrames(fill);
      FOutputPin.SubmitBuffer(buffer);
      FCurrentSample = blockStart + static_cast<int64_t>(fill);
    }
    FOutputPin.EndStop();
    FEnabled = false;
  } else {
    FOutputPin.Stop();
  }
  PublishProgress();
  MainThreadExecute(this, true, [this] {
    if (OnStop) OnStop(this);
  });
}

}  // namespace qx
