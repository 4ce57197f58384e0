#include "TALCommonLogger.h"

#include "MainThreadExecute.h"


namespace qx {

TALCommonLogger::TALCommonLogger(std::string name)
    : TSLThreadedFilter(std::move(name)),
      FInputPin(this, "Input", TOWPinDataType::Audio,
                [this](TOWPin&, TOWOperation& op) { return AudioSinkDispatch(op); }),
      FAudioSyncQueue(this, FInputLock,
                      [this](TOWOperation& op, bool inSync) { return IntAudioDispatch(op, inSync); }) {}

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
  FAudioSyncQueue.Deliver(op);
  return false;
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
          const TOWStartWaveOperation start(*FWaveFormat);
          FAudioSyncQueue.Defer({&start, &op});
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
  FAudioSyncQueue.EnterSyncMode();
  if (FWaveFormat) FAudioSyncQueue.PushFront(TOWStartWaveOperation(*FWaveFormat));
}

}  // namespace qx
