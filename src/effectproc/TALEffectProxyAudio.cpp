// The effect process's audio link: blocks through the shared region, the stream's start and
// stop, and the end of an effect that fails while it processes, all on the stream's thread
// without a lock or an allocation.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "EffectProtocol.h"
#include "MainThreadExecute.h"
#include "TALEffectProxy.h"

namespace qx {

using namespace effectproc;

namespace {

// How long the processing thread waits awake for the effect process's answer before sleeping.
constexpr int64_t kSpinNs = 60'000;
// Rendering, several blocks go at once and take the effect longer than a wake-up costs;
// waiting awake there only takes a core from the decoding thread.
constexpr int64_t kRenderSpinNs = 0;

}  // namespace

void TALEffectProxy::KillFromStream(const char* why) {
  if (!FClosing) FFaulting = true;
  bool first = false;
  if (FStreamKillClaimed.compare_exchange_strong(first, true)) {
    std::snprintf(FStreamKillReason, sizeof FStreamKillReason, "%s", why);
    FStreamKillReady.store(true, std::memory_order_release);
  }
  if (FPid > 0 && !FEnded) kill(FPid, SIGKILL);
}

bool TALEffectProxy::AudioIdle() const { return FShared->done.load(std::memory_order_acquire) == FSeq.load(); }

void TALEffectProxy::AudioIssue(uint32_t command) {
  FShared->command = command;
  FPendingSince = NowNs();
  const uint32_t seq = FSeq.load() + 1;
  FSeq = seq;
  FShared->request.store(seq, std::memory_order_release);
  FutexWake(FShared->request);
}

bool TALEffectProxy::AudioWait(int64_t timeoutNs) {
  const int64_t start = NowNs(), until = start + timeoutNs;
  // Most blocks come back within tens of microseconds: waiting for them awake saves the
  // wake-up of a sleeping thread (which costs as much again on a virtual machine).
  const int64_t spin = FRealTime ? kSpinNs : kRenderSpinNs;
  while (NowNs() - start < spin && FShared->done.load(std::memory_order_acquire) != FSeq.load() && !FEnded) {
    __builtin_ia32_pause();
  }
  for (;;) {
    if (FEnded) return false;
    const uint32_t done = FShared->done.load(std::memory_order_acquire);
    if (done == FSeq.load()) {
      FPendingSince = 0;
      return true;
    }
    const int64_t left = until - NowNs();
    if (left <= 0) return false;
    FutexWait(FShared->done, done, std::min<int64_t>(left, 100'000'000));
  }
}

void TALEffectProxy::StreamStarted() {
  QX_AUDIO_THREAD();
  const TALWaveFormatExtensible format = RunningFormat();
  const uint32_t frames = GetOutputBufferSize();
  FAB.Restart(format, frames);
  FBlock = IALAudioBuffer::Create(format, frames);
  FStreamOk = false;
  if (!FShared || FEnded || size_t{frames} * format.BlockAlign() > kMaxBlockBytes) return;
  const int64_t hang = std::chrono::nanoseconds(kHangLimit).count();
  if (!AudioIdle() && !AudioWait(hang)) return;
  const auto bytes = format.ToBytes();
  std::memcpy(FShared->format, bytes.data(), std::min(bytes.size(), sizeof FShared->format));
  FShared->frames = frames;
  AudioIssue(static_cast<uint32_t>(TAudioCommand::Start));
  const bool answered = AudioWait(hang);
  FStreamOk = answered && FShared->answer == kAnswerPlayed;
  if (!answered && !FEnded) KillFromStream("it stopped answering for 2 seconds and was ended");
}

bool TALEffectProxy::CalculateSendOutput() {
  QX_AUDIO_THREAD();
  if (!FBlock) return false;
  // A short last block goes over as it is: the effect process's own host pads it or not.
  FBlock->SetFrames(StepLength());
  unsigned channel = 0;
  for (size_t i = 0; i < InputPinCount(); ++i) channel += LoadInputChannels(i, *FBlock, channel);
  FAB.KeepDry(*FBlock);
  bool processed = false, issued = false;
  if (Enabled() && FStreamOk && FShared && !FEnded) {
    const size_t bytes = FBlock->ByteSize();
    if (AudioIdle()) {
      std::memcpy(FShared->in, FBlock->Read(), bytes);
      FShared->frames = static_cast<uint32_t>(FBlock->Frames());
      FShared->produced.store(0, std::memory_order_relaxed);
      issued = true;
      AudioIssue(static_cast<uint32_t>(TAudioCommand::Process));
      const int64_t limit =
          FRealTime ? static_cast<int64_t>(1e9 * double(FBlock->Frames()) / FBlock->SampleRate())
                    : std::chrono::nanoseconds(kHangLimit).count();
      if (AudioWait(limit) && FShared->answer == kAnswerPlayed) {
        std::memcpy(FBlock->Write(), FShared->out, bytes);
        NoteBlock(*FBlock);
        FLatency.store(FShared->latency, std::memory_order_relaxed);
        FLatencyFrom = FShared->latencyFrom;
        FLatencyBefore = FShared->latencyBefore;
        FTail.store(FShared->tail, std::memory_order_relaxed);
        processed = true;
      } else if (!FEnded && FShared->done.load(std::memory_order_acquire) == FSeq.load() &&
                 FShared->answer == kAnswerRefused) {
        // The plug-in refused: the effect is at its end, said in the plug-in's own words.
        FShared->refusal[sizeof FShared->refusal - 1] = '\0';
        KillFromStream(FShared->refusal);
      }
    }
    // Not processed in time (or still busy with an earlier block): in real time the block
    // plays dry; rendering, a block the effect never answers means it hangs.
    if (!processed && !FEnded) {
      ++FLate;
      if (!FRealTime) KillFromStream("it stopped answering for 2 seconds and was ended");
    }
    // Rendering, the plug-in's blocks that it finished before it failed are kept: the output
    // ends where the effect stopped, not at the start of the request it failed in.
    if (!processed && issued && !FRealTime) {
      const size_t done = std::min<size_t>(FShared->produced.load(std::memory_order_acquire), bytes);
      const size_t frames = done / FBlock->Format().BlockAlign();
      if (frames == 0) return false;
      FBlock->SetFrames(frames);
      std::memcpy(FBlock->Write(), FShared->out, FBlock->ByteSize());
      NoteBlock(*FBlock);
      processed = true;
    }
  } else if (Enabled() && FShared && !FRealTime) {
    // Rendering, nothing goes out dry once the effect has failed: the output ends where the
    // effect stopped.
    return false;
  }
  if (processed) FAB.Mix(*FBlock, FBlock->Frames());
  if (processed || FRealTime || !Enabled() || !FShared) {
    SendProcessed(FBlock, processed ? FLatencyFrom : 0, FLatencyBefore);
  }
  return false;
}

void TALEffectProxy::IntStop() {
  QX_AUDIO_THREAD();
  if (FStreamOk && FShared && !FEnded) {
    const int64_t hang = std::chrono::nanoseconds(kHangLimit).count();
    if (AudioIdle() || AudioWait(hang)) {
      AudioIssue(static_cast<uint32_t>(TAudioCommand::Stop));
      AudioWait(hang);
    }
  }
  FStreamOk = false;
  TALVSTBasicHost::IntStop();
}

}  // namespace qx
