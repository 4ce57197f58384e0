// The VST 3 host's processing: set-up for a stream, the blocks, the mono twin, parameter
// flushes while no stream runs, restart requests and the transport the plug-in is told.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "CopyText.h"
#include "MainThreadExecute.h"
#include "PluginSampleIO.h"
#include "SafeFiles.h"
#include "TALVST3Editor.h"
#include "TALVST3Host.h"
#include "TALVST3Parameters.h"
#include "TVST3PresetFile.h"
#include "TVST3ProcessData.h"
#include "TVST3Streams.h"
#include "Vst3Call.h"

namespace qx {

using namespace vst3;

// ---- processing ----

void TALVST3Host::ClearProcessData() {
  FProcessData = ProcessData{};
  FProcessAudio = nullptr;
}

void TALVST3Host::ReleaseProcessBuffers() {
  ClearProcessData();
  FInputs.Clear();
  FOutputs.Clear();
}

void TALVST3Host::StreamStarted() {
  QX_AUDIO_THREAD();
  FAB.Restart(RunningFormat(), GetOutputBufferSize());
  FSampleRate = RunningFormat().SampleRate();
  FStreaming = true;
  // A plug-in is opened on the UI thread, never here (loading a module, making its objects
  // and views is no work for a stream's thread): one that is not open passes the stream by.
  if (FOpened) StartProcessing();
}

// Sets the plug-in up for a stream of `rate` Hz in blocks of `block` frames on `channels`
// channels: setup, buses, activation, and the right channel's instance of a mono effect.
void TALVST3Host::ReadLatencyAndTail() {
  IAudioProcessor* proc = FAudioProcessor.get();
  if (!proc) return;
  FLatencySamples = PlugCall([&] { return proc->getLatencySamples(); }, 0u);
  const uint32_t tail = PlugCall([&] { return proc->getTailSamples(); }, 0u);
  FTailSamples = tail == kInfiniteTailSamples ? kInfiniteTail : static_cast<int64_t>(tail);
}

bool TALVST3Host::PrepareProcessing(double rate, uint32_t block, unsigned channels) {
  FPrepared = {};
  ReleaseTwin();
  IComponent* comp = FProcessorComp.get();
  IAudioProcessor* proc = FAudioProcessor.get();
  if (!comp || !proc) return false;
  FProcesAsReal = Precision() == TALVSTPrecision::vstp64;
  ProcessSetup setup{kRealtime, FProcesAsReal ? kSample64 : kSample32, static_cast<int32_t>(block), rate};
  // Bus layouts as the plug-in has them now are kept for the stream's buffers.
  tresult r = kResultOk;
  if (const char* failed = SetUpProcessor(comp, proc, FStage, setup, FBusChannels, r)) return Check(r, failed);
  ReadLatencyAndTail();
  if (FMonoEffect && channels >= 2 && !FBusChannels[0].empty() && !FBusChannels[1].empty() &&
      FBusChannels[0][0] == 1 && FBusChannels[1][0] == 1) {
    PrepareTwin(setup);
  }
  FPrepared = {rate, block, channels, true};
  return true;
}

void TALVST3Host::Prepare(const TALWaveFormatExtensible& format) {
  QX_UI_THREAD();
  if (!Open()) return;
  TSLWriteSection out(FOutputLock);
  if (FProcessing) return;  // a running stream keeps what it started with
  FSampleRate = format.SampleRate();
  try {
    PrepareProcessing(format.SampleRate(), BufferSize(), format.Channels());
  } catch (...) {
    // Reported through OnError; the stream start tries again.
  }
}

void TALVST3Host::StartProcessing() {
  TSLWriteSection out(FOutputLock);
  ReleaseProcessBuffers();
  IAudioProcessor* proc = FAudioProcessor.get();
  if (!FProcessorComp || !proc) return;
  const uint32_t block = BufferSize();
  const TALWaveFormatExtensible format = RunningFormat();
  FAudioBuffer = IALAudioBuffer::Create(format, block);
  try {
    // Prepared on the UI thread for this very stream, the plug-in is only told that
    // processing starts; otherwise (a host nobody prepared, or another format) it is set up
    // here first.
    if (!(FPrepared.valid && FPrepared.rate == FSampleRate.load() && FPrepared.block == block &&
          FPrepared.channels == format.Channels())) {
      ++FSetUpOnStreamThread;
      if (!PrepareProcessing(FSampleRate.load(), block, format.Channels())) return;
    }
    // Input buses fed by a pin carry the stream; those beyond are silent, and say so.
    FInputs.Build(FBusChannels[0], block, InputPinCount());
    FOutputs.Build(FBusChannels[1], block);
    SetAudio(FProcessData, FProcesAsReal, block, FInputs, FOutputs);
    FProcessData.inputParameterChanges = FInputParamChg.get();
    FProcessData.outputParameterChanges = FOutputParamChg.get();
    FProcessData.inputEvents = FInputEvents.get();
    FTransport.Start(FSampleRate.load(), TPluginTransport::kDefaultTempo);
    FProcessContext = ProcessContext{};
    FProcessData.processContext = &FProcessContext;
    // A processor that leaves setProcessing unimplemented processes all the same (the
    // interface's own base class answers so).
    if (const tresult r = FStage.SetProcessing(proc, true); r != kResultOk && r != kNotImplemented) {
      Check(r, "Can't start processing.");
      return;
    }
    FProcessing = true;
    FProcessAudio = proc;
    FOutputTransfer.Clear();
    FUiPump.Start();
    StartTwinProcessing();
  } catch (...) {
    // Reported through OnError; the stream goes on without the plug-in.
  }
}

bool TALVST3Host::CalculateSendOutput() {
  QX_AUDIO_THREAD();
  TSLWriteSection out(FOutputLock);
  if (!FAudioBuffer || Faulting()) return false;
  FAudioBuffer->SetFrames(StepLength());
  if (!Enabled()) {
    const size_t n = std::min(InputPinCount(), OutputPinCount());
    for (size_t i = 0; i < n; ++i) {
      LoadInput(i, *FAudioBuffer);
      SendOutput(i, FAudioBuffer);
    }
    return false;
  }
  const auto numInputs = static_cast<size_t>(FProcessData.numInputs);
  const auto numOutputs = static_cast<size_t>(FProcessData.numOutputs);
  for (size_t i = 0; i < std::min(InputPinCount(), numInputs); ++i) {
    LoadInput(i, *FAudioBuffer);
    if (i == 0) FAB.KeepDry(*FAudioBuffer);
    const AudioBusBuffers& bus = FInputs.Bus(i);
    for (int32_t c = 0; c < bus.numChannels; ++c) {
      const auto ch = static_cast<unsigned>(c);
      if (FProcesAsReal) {
        plugin_io::ReadChannel(*FAudioBuffer, ch, bus.channelBuffers64[c]);
      } else {
        plugin_io::ReadChannel(*FAudioBuffer, ch, bus.channelBuffers32[c]);
      }
    }
  }
  if (IAudioProcessor* proc = FProcessAudio) {
    FInputParamChg->Clear_audio();
    FParameterTransfer.Pop_audio(*FInputParamChg.get());
    FOutputParamChg->Clear_audio();
    UpdateProcessContext();
    FProcessData.numSamples = static_cast<int32_t>(FAudioBuffer->Frames());
    if (TTwin* t = FTwin.get()) t->data.numSamples = FProcessData.numSamples;
    tresult r = kResultOk;
    {
      const TProcessCall call(*this);
      r = PlugCall([&] { return proc->process(FProcessData); });
      if (TTwin* t = FTwin.get(); t && t->stage.Processing()) {
        // The right channel through the second instance, with the same changes and transport.
        const AudioBusBuffers& in = t->inputs.Bus(0);
        if (FProcesAsReal) {
          plugin_io::ReadChannel(*FAudioBuffer, 1, in.channelBuffers64[0]);
        } else {
          plugin_io::ReadChannel(*FAudioBuffer, 1, in.channelBuffers32[0]);
        }
        t->outChanges->Clear_audio();
        IAudioProcessor* twin = t->proc.get();
        PlugCall([&] { return twin->process(t->data); });
      }
    }
    if (Faulting()) return false;  // given up on while it processed: nothing more goes out
    FTransport.Advance(FProcessData.numSamples);
    // What the processor reports (meters, gain reduction) goes to its controller, so the
    // editor shows it; the UI pump delivers it.
    for (int32_t i = 0, n = FOutputParamChg->getParameterCount(); i < n; ++i) {
      IParamValueQueue* q = FOutputParamChg->getParameterData(i);
      int32_t offset = 0;
      ParamValue value = 0;
      if (q && q->getPoint(q->getPointCount() - 1, offset, value) == kResultOk) {
        FOutputTransfer.Push_audio(q->getParameterId(), value);
      }
    }
    if (r != kResultOk) {
      // A plug-in that refuses a block has stopped working: nothing more goes out, and the
      // person hears why (the session takes the effect out as after a crash).
      char how[96];
      std::snprintf(how, sizeof how, "it refused to process (%s)", ResultText(r));
      ProcessRefused(how);
      return false;
    }
  }
  for (size_t o = 0; o < std::min(OutputPinCount(), numOutputs); ++o) {
    const AudioBusBuffers& bus = FOutputs.Bus(o);
    const int32_t n = std::min<int32_t>(bus.numChannels, FAudioBuffer->Channels());
    for (int32_t c = 0; c < n; ++c) {
      const auto ch = static_cast<unsigned>(c);
      if (FProcesAsReal) {
        plugin_io::WriteChannel(*FAudioBuffer, ch, bus.channelBuffers64[c]);
      } else {
        plugin_io::WriteChannel(*FAudioBuffer, ch, bus.channelBuffers32[c]);
      }
    }
    if (TTwin* t = FTwin.get(); o == 0 && t && t->stage.Processing() && FProcessAudio) {
      const AudioBusBuffers& twinOut = t->outputs.Bus(0);
      if (FProcesAsReal) {
        plugin_io::WriteChannel(*FAudioBuffer, 1, twinOut.channelBuffers64[0]);
      } else {
        plugin_io::WriteChannel(*FAudioBuffer, 1, twinOut.channelBuffers32[0]);
      }
    }
    if (o == 0) NoteBlock(*FAudioBuffer);
    if (o == 0) FAB.Mix(*FAudioBuffer, FAudioBuffer->Frames());
    SendProcessed(FAudioBuffer);  // an effect host has its one output pin
  }
  return false;
}

// The component's state, read from the start; null when it has none to tell (an empty
// stream is never handed to a plug-in to read).
TComPtr<IBStream> TALVST3Host::ComponentState(IComponent* comp) {
  auto* memory = new TMemoryBStream;
  auto state = TComPtr<IBStream>::Adopt(memory);
  if (PlugCall([&] { return comp->getState(memory); }) != kResultOk || memory->Size() == 0) return {};
  memory->seek(0, kIBSeekSet, nullptr);
  return state;
}

void TALVST3Host::PumpUi() {
  QX_UI_THREAD();
  DeliverFault();
  if (IEditController* ctrl = FEditController.get()) {
    FOutputTransfer.Pop_ui([ctrl](ParamID id, ParamValue value) {
      PlugCall([&] { return ctrl->setParamNormalized(id, value); });
    });
  }
  if (FRestartFlags.load() != 0) HandleRestart();
}

bool TALVST3Host::RequestRestart(int32_t flags) {
  constexpr int32_t kHandled = kReloadComponent | kIoChanged | kParamValuesChanged |
                               kLatencyChanged | kParamTitlesChanged | kIoTitlesChanged;
  // Answered at once and done on the UI thread: while processing runs the pump picks the
  // request up (the call may come from the audio thread, where nothing may be posted);
  // otherwise it is posted. Requests this host has nothing to do for are accepted as done.
  if ((flags & kHandled) != 0 && FRestartFlags.fetch_or(flags & kHandled) == 0 &&
      !FUiPump.Running()) {
    MainThreadExecute(this, true, [this] { HandleRestart(); });
  }
  return true;
}

void TALVST3Host::HandleRestart() {
  QX_UI_THREAD();
  const int32_t flags = FRestartFlags.exchange(0);
  if (!FOpened || flags == 0) return;
  IComponent* comp = FProcessorComp.get();
  IEditController* ctrl = FEditController.get();
  if ((flags & kReloadComponent) && comp && ctrl) {
    // The component's state, told to the controller again.
    if (auto state = ComponentState(comp)) {
      PlugCall([&] { return ctrl->setComponentState(state.get()); });
    }
    SyncTwinState();
  }
  if (flags & (kLatencyChanged | kIoChanged)) {
    ReadLatencyAndTail();
    // Buses and latency are fixed at setup: a running stream sets the plug-in up again.
    if (FStreaming && FProcessing) {
      StopProcessing();
      StartProcessing();
    }
  }
  // Values are read from the controller whenever asked; the list itself is read again.
  if (flags & (kParamValuesChanged | kParamTitlesChanged | kReloadComponent)) {
    FParameters->RefreshParams();
  }
  if (flags & (kIoChanged | kIoTitlesChanged)) PopulatePinNames();
  if (OnRestarted) OnRestarted(this, flags);
}

void TALVST3Host::PrepareTwin(const ProcessSetup& setup) {
  ReleaseTwin();
  auto t = std::make_unique<TTwin>();
  void* obj = nullptr;
  const Uid cid = FProcessor->ID();
  IPluginFactory* f = FPluginFactory.get();
  if (!f || PlugCall([&] { return f->createInstance(cid.data(), IComponent::iid.data(), &obj); }) != kResultOk ||
      !obj) {
    return;  // the right channel stays dry, as with a plug-in that cannot be doubled
  }
  t->comp = TComPtr<IComponent>::Adopt(static_cast<IComponent*>(obj));
  FTwin = std::move(t);  // from here ReleaseTwin undoes whatever step was reached
  TTwin& w = *FTwin;
  IComponent* comp = w.comp.get();
  FUnknown* context = FHostApplication.get();
  if (PlugCall([&] { return comp->initialize(context); }) != kResultOk) return ReleaseTwin();
  w.initialized = true;
  tresult r = kNoInterface;
  w.proc = w.comp.Query<IAudioProcessor>(&r);
  if (!w.proc) return ReleaseTwin();
  SyncTwinState();
  if (SetUpProcessor(comp, w.proc.get(), w.stage, setup, w.channels, r) || w.channels[0].empty() ||
      w.channels[1].empty() || w.channels[0][0] != 1 || w.channels[1][0] != 1) {
    return ReleaseTwin();
  }
  const auto block = static_cast<uint32_t>(setup.maxSamplesPerBlock);
  w.inputs.Build(w.channels[0], block, 1);
  w.outputs.Build(w.channels[1], block);
}

void TALVST3Host::StartTwinProcessing() {
  if (!FTwin || !FTwin->stage.Active()) return;
  TTwin& w = *FTwin;
  w.data = FProcessData;
  SetAudio(w.data, FProcesAsReal, static_cast<uint32_t>(FProcessData.numSamples), w.inputs, w.outputs);
  w.data.outputParameterChanges = w.outChanges.get();
  w.stage.SetProcessing(w.proc.get(), true);
}

void TALVST3Host::ReleaseTwin() {
  if (!FTwin) return;
  TTwin& w = *FTwin;
  if (w.stage.Processing()) w.stage.SetProcessing(w.proc.get(), false);
  if (w.stage.Active()) w.stage.SetActive(w.comp.get(), false);
  if (w.initialized) PlugCall([&] { return w.comp->terminate(); });
  w.proc.reset();
  w.comp.reset();
  FTwin.reset();
}

void TALVST3Host::SyncTwinState() {
  if (!FTwin || !FTwin->comp || !FProcessorComp) return;
  IComponent* twin = FTwin->comp.get();
  if (auto state = ComponentState(FProcessorComp.get())) {
    PlugCall([&] { return twin->setState(state.get()); });
  }
}

void TALVST3Host::UpdateProcessContext() {
  QX_AUDIO_THREAD();
  ProcessContext& c = FProcessContext;
  c.state = ProcessContext::kSystemTimeValid | ProcessContext::kContTimeValid |
            ProcessContext::kProjectTimeMusicValid | ProcessContext::kBarPositionValid |
            ProcessContext::kTempoValid | ProcessContext::kTimeSigValid |
            (FTransport.Playing() ? ProcessContext::kPlaying : 0u);
  c.sampleRate = FTransport.SampleRate();
  c.projectTimeSamples = c.continousTimeSamples = FTransport.Samples();
  c.systemTime = TPluginTransport::SystemNanoseconds();
  c.projectTimeMusic = FTransport.QuarterNotes();
  c.barPositionMusic = FTransport.BarStart();
  c.tempo = FTransport.Tempo();
  c.timeSigNumerator = TPluginTransport::kBeatsPerBar;
  c.timeSigDenominator = 4;
}

void TALVST3Host::StopProcessing() {
  TSLWriteSection out(FOutputLock);
  if (IAudioProcessor* proc = FAudioProcessor.get(); proc && FProcessing) {
    try {
      if (FStage.Processing()) {
        if (const tresult r = FStage.SetProcessing(proc, false); r != kNotImplemented) Check(r, "Can't stop processing.");
      }
    } catch (...) {
    }
  }
  FProcessing = false;
  FTransport.Stop();
  // The plug-in (and a mono effect's second instance) stays set up for the next stream.
  if (TTwin* t = FTwin.get(); t && t->stage.Processing()) t->stage.SetProcessing(t->proc.get(), false);
  ReleaseProcessBuffers();
  // The last reports and requests of the stream still reach the UI thread.
  FUiPump.Stop();
  MainThreadExecute(this, true, [this] { PumpUi(); });
}

void TALVST3Host::IntStop() {
  QX_AUDIO_THREAD();
  StopProcessing();
  FStreaming = false;
  // The stream always ends downstream, whatever the plug-in answered.
  TALVSTBasicHost::IntStop();
}

void TALVST3Host::FlushParameterChanges() {
  QX_UI_THREAD();
  TSLWriteSection out(FOutputLock);
  IAudioProcessor* proc = FAudioProcessor.get();
  if (FProcessing || !proc || FParameterTransfer.Empty()) return;
  if (!FPrepared.valid && !PrepareProcessing(FSampleRate.load(), BufferSize(), 2)) return;
  // A short block of silence through every instance, with the same changes: a mono effect's
  // second instance hears them as the first does. What comes out is thrown away.
  constexpr uint32_t kFrames = 32;
  FInputParamChg->Clear_audio();
  FParameterTransfer.Pop_audio(*FInputParamChg.get());
  const auto flush = [&](IAudioProcessor* processor, TVST3Stage& stage, const std::vector<int32_t> (&channels)[2],
                         TParameterChanges* outChanges) {
    TVST3BusBuffers inputs, outputs;
    inputs.Build(channels[0], kFrames, 0);
    outputs.Build(channels[1], kFrames);
    ProcessData data{};
    SetAudio(data, FProcesAsReal, kFrames, inputs, outputs);
    data.inputParameterChanges = FInputParamChg.get();
    data.outputParameterChanges = outChanges;
    data.inputEvents = FInputEvents.get();
    // Some processors answer "not implemented" to setProcessing and process all the same.
    stage.SetProcessing(processor, true);
    PlugCall([&] { return processor->process(data); });
    if (stage.Processing()) stage.SetProcessing(processor, false);
    outChanges->Clear_audio();
  };
  flush(proc, FStage, FBusChannels, FOutputParamChg.get());
  if (TTwin* t = FTwin.get(); t && t->stage.Active()) flush(t->proc.get(), t->stage, t->channels, t->outChanges.get());
  FInputParamChg->Clear_audio();
}

}  // namespace qx
