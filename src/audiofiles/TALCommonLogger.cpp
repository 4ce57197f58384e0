#include "TALCommonLogger.h"

#include "MainThreadExecute.h"

namespace qx {

TALCommonLogger::TALCommonLogger(std::string name)
    : TSLThreadedFilter(std::move(name)),
      FInputPin(this, "Input", TOWPinDataType::Audio,
                [this](TOWPin&, TOWOperation& op) { return AudioSinkDispatch(op); }) {}

TALCommonLogger::~TALCommonLogger() = default;

void TALCommonLogger::BeforeDestruction() {
  TSLThreadedFilter::BeforeDestruction();
  TSLWriteSection in(FInputLock);
  IntEndAudio();
}

bool TALCommonLogger::Started() const {
  TSLReadSection r(FInputLock);
  return FStarted;
}

bool TALCommonLogger::AudioSinkDispatch(TOWOperation& op) {
  TSLWriteSection w(FInputLock);
  if (FInSyncMode) {
    FAudioSyncQueue.Push(op);
    RequestMainThreadDataProcess();
  } else {
    IntAudioDispatch(op, false);
  }
  return false;
}

void TALCommonLogger::RequestMainThreadDataProcess() {
  MainThreadExecute(this, false, [this] { ProcessStreams(true); });
}

void TALCommonLogger::ProcessStreams(bool synchronized) {
  TSLWriteSection w(FInputLock);
  while (auto op = FAudioSyncQueue.Pop()) {
    if (!IntAudioDispatch(*op, synchronized)) break;
  }
  FInSyncMode = false;
}

bool TALCommonLogger::IntAudioDispatch(TOWOperation& op, bool inSync) {
  TSLWriteSection w(FInputLock);
  switch (op.Kind()) {
    case TOWOperationKind::StartWave:
      FWaveFormat = op.As<TOWStartWaveOperation>()->Format;
      if (Enabled()) IntBeginAudio(*FWaveFormat);
      return true;
    case TOWOperationKind::Stop:
      if (HasProcessingThread()) WaitForQueueEmpty();
      IntEndAudio();
      FWaveFormat.reset();
      return true;
    case TOWOperationKind::SuppliedBuffer: {
      bool renamed;
      {
        TSLReadSection r(FComponentLock);
        renamed = FCurrentFileName != FFileName;
      }
      if (renamed) IntEndAudio();
      if (!Enabled()) return true;
      if (!FStarted && FWaveFormat) {
        if (inSync) {
          IntBeginAudio(*FWaveFormat);
        } else {
          // The file is opened on the UI thread; this buffer waits in the queue behind the
          // start instead of being dropped.
          FInSyncMode = true;
          FAudioSyncQueue.Push(TOWStartWaveOperation(*FWaveFormat));
          FAudioSyncQueue.Push(op);
          RequestMainThreadDataProcess();
          return true;
        }
      }
      return LoggerBufferOperation(op);
    }
    default:
      return true;
  }
}

void TALCommonLogger::IntBeginAudio(const TALWaveFormatExtensible& format) {
  if (FStarted) return;
  FStarted = true;
  BeginAudio(format);
}

void TALCommonLogger::IntEndAudio() {
  if (!FStarted) return;
  FStarted = false;
  EndAudio();
}

void TALCommonLogger::SetFileName(const std::string& name) {
  QX_UI_THREAD();
  SetProperty(FFileName, name, [this] { FileNameChanged(); });
}

void TALCommonLogger::FileNameChanged() {
  if (!Enabled()) Close();
}

void TALCommonLogger::Close() {
  TSLWriteSection in(FInputLock);
  IntEndAudio();
}

void TALCommonLogger::DoEnabledChange() {
  TSLWriteSection in(FInputLock);
  if (!Enabled() || FileName().empty() || FStarted) return;
  FInSyncMode = true;
  if (FWaveFormat) FAudioSyncQueue.PushBack(TOWStartWaveOperation(*FWaveFormat));
}

}  // namespace qx
