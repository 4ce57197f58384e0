// The VST 2 host's processing: set-up for a stream (the mono twin given the very same calls),
// the blocks, and the stream's end.
#include <algorithm>
#include <cstring>

#include "MainThreadExecute.h"
#include "PluginSampleIO.h"
#include "TALVSTHost.h"
#include "TFloatGuard.h"

namespace qx {

using namespace vst2;

// ---- processing ----

// Sets the plug-in up for a stream of `format` in blocks of `block` frames, switched off while
// it is (rate and block size change only then), with the right channel's instance of a mono
// effect given the very same calls.
void TALVSTHost::PrepareProcessing(const TALWaveFormatExtensible& format, uint32_t block) {
  AEffect* e = FVstEffect.load();
  FPrepared = {};
  Suspend();
  FProcesAsReal = SetUpInstance(e, format, block);
  if (MonoEffect() && format.Channels() >= 2) {
    StartTwin(format, block);
  } else {
    ReleaseTwin();
  }
  if (Enabled()) Resume();
  FPrepared = {format.SampleRate(), block, format.Channels(), true};
  ReadLatencyAndTail();
}

// A plug-in states its latency in its own structure (and may change it when switched on, or
// tell of a change through audioMasterIOChanged); its tail only when asked.
void TALVSTHost::ReadLatencyAndTail() {
  AEffect* e = FVstEffect.load();
  if (!e) return;
  FLatency = static_cast<uint32_t>(std::max(0, e->initialDelay));
  // 0: the plug-in says nothing; 1: no tail; more: that many frames.
  const intptr_t tail = VstDispatch(effGetTailSize, 0, 0);
  FTail = tail == 0 ? kNoTail : tail == 1 ? 0 : static_cast<int64_t>(tail);
}

// The set-up calls of one instance: precision, pan law, rate, block size. Answers whether the
// instance took 64-bit processing.
bool TALVSTHost::SetUpInstance(AEffect* e, const TALWaveFormatExtensible& format, uint32_t block) {
  bool doubles = false;
  if (Precision() == TALVSTPrecision::vstp32) {
    DispatchTo(e, effSetProcessPrecision, 0, 0, nullptr, 0);
  } else if (e->flags & effFlagsCanDoubleReplacing) {
    doubles = DispatchTo(e, effSetProcessPrecision, 0, 1, nullptr, 0) != 0;
  }
  UpdatePanLawType(e);
  const auto rate = static_cast<float>(format.SampleRate());
  DispatchTo(e, effSetSampleRate, 0, 0, nullptr, rate);
  DispatchTo(e, effSetBlockSize, 0, block, nullptr, 0);
  DispatchTo(e, effSetBlockSizeAndSampleRate, 0, block, nullptr, rate);
  return doubles;
}

void TALVSTHost::Prepare(const TALWaveFormatExtensible& format) {
  QX_UI_THREAD();
  if (!Open()) return;
  TSLWriteSection out(FOutputLock);
  if (FAudioThread.load() != std::thread::id{}) return;  // a running stream keeps its set-up
  FSampleRate = format.SampleRate();
  PrepareProcessing(format, GetOutputBufferSize());
  FPreparedOnUi = true;
}

void TALVSTHost::StreamStarted() {
  QX_AUDIO_THREAD();
  FAB.Restart(RunningFormat(), GetOutputBufferSize());
  // A plug-in is opened on the UI thread, never here: one that is not open passes the stream by.
  if (!Opened()) return;
  // Under the lock Prepare takes: what the UI thread set up is seen whole here.
  TSLWriteSection out(FOutputLock);
  AEffect* e = FVstEffect.load();
  const auto format = RunningFormat();
  const uint32_t block = GetOutputBufferSize();
  FSampleRate = format.SampleRate();
  // Prepared on the UI thread for this very stream, the plug-in is not called here at all;
  // otherwise (a host nobody prepared, or another format) it is set up now.
  if (!(FPrepared.valid && FPrepared.rate == format.SampleRate() && FPrepared.block == block &&
        FPrepared.channels == format.Channels())) {
    ++FSetUpOnStreamThread;
    FPreparedOnUi = false;
    PrepareProcessing(format, block);
  }
  const auto ins = static_cast<size_t>(std::max(e->numInputs, 0));
  const auto outs = static_cast<size_t>(std::max(e->numOutputs, 0));
  FAudioBuffer = IALAudioBuffer::Create(format, block);
  FInBuffers.assign(ins, std::vector<double>(block, 0.0));
  FOutBuffers.assign(outs, std::vector<double>(block, 0.0));
  FInputs.resize(ins);
  FOutputs.resize(outs);
  FInputs64.resize(ins);
  FOutputs64.resize(outs);
  for (size_t i = 0; i < ins; ++i) {
    FInputs[i] = reinterpret_cast<float*>(FInBuffers[i].data());
    FInputs64[i] = FInBuffers[i].data();
  }
  for (size_t i = 0; i < outs; ++i) {
    FOutputs[i] = reinterpret_cast<float*>(FOutBuffers[i].data());
    FOutputs64[i] = FOutBuffers[i].data();
  }
  FTransport.Start(format.SampleRate(), HostTempo());
  UpdateTimeInfo();
  FUiPump.Start();
}

void TALVSTHost::StartTwin(const TALWaveFormatExtensible& format, uint32_t block) {
  ReleaseTwin();
  const EntryProc entry = ModuleEntry();
  if (!entry) return;
  bool threw = false;
  AEffect* twin = CallEntry(entry, threw);
  if (!twin || twin->magic != kEffectMagic || twin->numInputs != 1 || twin->numOutputs != 1) {
    return;  // the right channel stays dry, as with a plug-in that cannot be doubled
  }
  twin->user = this;
  DispatchTo(twin, effOpen, 0, 0, nullptr, 0);
  FTwinIn.assign(block, 0.0);
  FTwinOut.assign(block, 0.0);
  FTwinMainsOn = false;
  FTwin = twin;
  SyncTwinState();
  SetUpInstance(twin, format, block);
  DispatchTo(twin, effSetBypass, 0, Bypass() ? 1 : 0, nullptr, 0);
}

void TALVSTHost::ReleaseTwin() {
  AEffect* twin = FTwin.load();
  if (!twin) return;
  if (FTwinMainsOn) DispatchTo(twin, effMainsChanged, 0, 0, nullptr, 0);
  FTwinMainsOn = false;
  FTwin = nullptr;
  DispatchTo(twin, effClose, 0, 0, nullptr, 0);
}

intptr_t TALVSTHost::DispatchTo(AEffect* e, int32_t op, int32_t index, intptr_t value, void* ptr, float opt) {
  if (!e || !e->dispatcher) return 0;
  try {
    TFloatGuard fp;
    return e->dispatcher(e, op, index, value, ptr, opt);
  } catch (...) {
    return 0;
  }
}

void TALVSTHost::SyncTwinState() {
  AEffect* twin = FTwin.load();
  AEffect* e = FVstEffect.load();
  if (!twin || !e) return;
  if (e->flags & effFlagsProgramChunks) {
    void* chunk = nullptr;
    const intptr_t size = VstDispatch(effGetChunk, 0, 0, &chunk);
    if (chunk && size > 0) {
      std::vector<uint8_t> copy(static_cast<const uint8_t*>(chunk), static_cast<const uint8_t*>(chunk) + size);
      DispatchTo(twin, effSetChunk, 0, size, copy.data(), 0);
    }
  }
  DispatchTo(twin, effSetProgram, 0, VstDispatch(effGetProgram), nullptr, 0);
  if (e->getParameter && twin->setParameter) {
    for (int32_t i = 0; i < e->numParams; ++i) FollowParameter(i, e->getParameter(e, i));
  }
}

void TALVSTHost::FollowParameter(int32_t index, float value) {
  AEffect* twin = FTwin.load();
  if (!twin || !twin->setParameter || index < 0 || index >= twin->numParams) return;
  try {
    twin->setParameter(twin, index, value);
  } catch (...) {
  }
}

bool TALVSTHost::CalculateSendOutput() {
  QX_AUDIO_THREAD();
  if (!FAudioBuffer) return false;
  FAudioBuffer->SetFrames(StepLength());
  // Every running input, side by side in the working buffer.
  unsigned channel = 0;
  for (size_t i = 0; i < InputPinCount(); ++i) {
    channel += LoadInputChannels(i, *FAudioBuffer, channel);
  }
  AEffect* e = FVstEffect.load();
  if (Faulting()) return false;  // it threw: nothing more goes out, as after a refusal
  if (Enabled() && e) {
    FAB.KeepDry(*FAudioBuffer);
    const size_t frames = FAudioBuffer->Frames();
    const size_t ins = FInputs.size(), outs = FOutputs.size();
    // Plug-in inputs beyond the stream's channels hear silence.
    for (size_t c = 0; c < ins; ++c) {
      if (FProcesAsReal) {
        plugin_io::ReadChannel(*FAudioBuffer, static_cast<unsigned>(c), FInputs64[c]);
      } else {
        plugin_io::ReadChannel(*FAudioBuffer, static_cast<unsigned>(c), FInputs[c]);
      }
    }
    {
      TFloatGuard fp;
      const TProcessCall call(*this);
      try {
        const auto n = static_cast<int32_t>(frames);
        FAudioThread = std::this_thread::get_id();
        UpdateTimeInfo();
        if (FProcesAsReal && e->processDoubleReplacing) {
          e->processDoubleReplacing(e, FInputs64.data(), FOutputs64.data(), n);
        } else if ((e->flags & effFlagsCanReplacing) && e->processReplacing) {
          e->processReplacing(e, FInputs.data(), FOutputs.data(), n);
        } else if (e->process) {
          for (size_t c = 0; c < outs; ++c) std::fill_n(FOutputs[c], frames, 0.0f);
          e->process(e, FInputs.data(), FOutputs.data(), n);
        }
      } catch (...) {
        // A plug-in whose processing throws has stopped working: the person hears why, and the
        // session takes it out as after a crash.
        ProcessRefused("it threw an exception while processing");
        return false;
      }
      ProcessTwin(frames);
      FTransport.Advance(static_cast<int64_t>(frames));
    }
    if (Faulting()) return false;  // given up on while it processed: nothing more goes out
    // Plug-in output c becomes channel c, saturated; channels beyond pass through.
    for (size_t c = 0; c < outs; ++c) {
      if (FProcesAsReal) {
        plugin_io::WriteChannel(*FAudioBuffer, static_cast<unsigned>(c), FOutputs64[c]);
      } else {
        plugin_io::WriteChannel(*FAudioBuffer, static_cast<unsigned>(c), FOutputs[c]);
      }
    }
    NoteBlock(*FAudioBuffer);
    FAB.Mix(*FAudioBuffer, FAudioBuffer->Frames());
  }
  SendProcessed(FAudioBuffer);
  return false;
}

void TALVSTHost::ProcessTwin(size_t frames) {
  AEffect* twin = FTwin.load();
  if (!twin || FAudioBuffer->Channels() < 2 || frames > FTwinIn.size()) return;
  // The right channel through the second instance, as the first takes the left.
  double* in64 = FTwinIn.data();
  double* out64 = FTwinOut.data();
  auto* in32 = reinterpret_cast<float*>(in64);
  auto* out32 = reinterpret_cast<float*>(out64);
  const auto n = static_cast<int32_t>(frames);
  try {
    if (FProcesAsReal && twin->processDoubleReplacing) {
      plugin_io::ReadChannel(*FAudioBuffer, 1, in64);
      twin->processDoubleReplacing(twin, &in64, &out64, n);
      plugin_io::WriteChannel(*FAudioBuffer, 1, out64);
    } else if ((twin->flags & effFlagsCanReplacing) && twin->processReplacing) {
      plugin_io::ReadChannel(*FAudioBuffer, 1, in32);
      twin->processReplacing(twin, &in32, &out32, n);
      plugin_io::WriteChannel(*FAudioBuffer, 1, out32);
    } else if (twin->process) {
      plugin_io::ReadChannel(*FAudioBuffer, 1, in32);
      std::fill_n(out32, frames, 0.0f);
      twin->process(twin, &in32, &out32, n);
      plugin_io::WriteChannel(*FAudioBuffer, 1, out32);
    }
  } catch (...) {
    ProcessRefused("it threw an exception while processing");
  }
}

void TALVSTHost::IntStop() {
  QX_AUDIO_THREAD();
  FUiPump.Stop();
  // What the stream's last blocks asked for is still done.
  if (FUiRequests.load() != 0 || Faulting()) MainThreadExecute(this, true, [this] { RunUiRequests(); });
  // Set up on the UI thread, the plug-in stays so for the next stream (switched off when it
  // closes); set up by the stream, it is switched off with it, as before.
  if (!FPreparedOnUi) {
    ReleaseTwin();
    Suspend();
    FPrepared = {};
  }
  FAudioThread = std::thread::id{};
  FTransport.Stop();
  UpdateTimeInfo();
  TALVSTBasicHost::IntStop();
}

}  // namespace qx
