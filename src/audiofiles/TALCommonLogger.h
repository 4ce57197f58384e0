#pragma once

#include <optional>
#include <string>

#include "TOWSyncQueue.h"
#include "TOWPin.h"
#include "TSLThreadedFilter.h"

namespace qx {

// The common logic of a file-writing sink: one audio input pin, FileName and Enabled, the
// start/stop bookkeeping, and the hand-over of file opening to the UI thread.
//
// When a file must be begun on a thread other than the UI thread, a start operation is
// queued and the UI thread opens the file; while that is pending (sync mode) every
// arriving operation, buffers included, is queued behind it, so order is kept and no
// recorded buffer is lost.
class TALCommonLogger : public TSLThreadedFilter {
 public:
  explicit TALCommonLogger(std::string name = {});
  ~TALCommonLogger() override;

  TOWSinkPin& InputPin() { return FInputPin; }

  std::string FileName() const { return GetProperty(FFileName); }
  // [ui-thread] A new name while the writer is disabled closes the open file.
  void SetFileName(const std::string& name);
  // [ui-thread] Ends the file being written.
  void Close();
  bool Started() const;

 protected:
  virtual bool AudioSinkDispatch(TOWOperation& op);
  virtual bool IntAudioDispatch(TOWOperation& op, bool inSync);
  virtual bool LoggerBufferOperation(TOWOperation& op) { return BufferOperation(op); }
  virtual void FileNameChanged();
  virtual void BeginAudio(const TALWaveFormatExtensible& format) = 0;
  virtual void EndAudio() = 0;
  void DoEnabledChange() override;
  void BeforeDestruction() override;

  void IntBeginAudio(const TALWaveFormatExtensible& format);
  void IntEndAudio();

  TOWSinkPin FInputPin;
  std::string FFileName;
  std::string FCurrentFileName;
  TOWSyncQueue FAudioSyncQueue;
  std::optional<TALWaveFormatExtensible> FWaveFormat;
  bool FStarted = false;
};

}  // namespace qx
