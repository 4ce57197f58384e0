#pragma once

#include <ogg/ogg.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "TOWPin.h"
#include "TSLClockGenerator.h"
#include "TSLComponent.h"

namespace qx {

// The rate and channel count from the identification header of the Vorbis stream that
// starts `path` (its first Ogg page); "" or why the file holds no Vorbis stream.
std::string ReadVorbisHeader(const std::string& path, uint32_t& rate, uint16_t& channels);

enum class TSLClockSource : uint8_t { csAuto, csInternal, csExternal };

struct TALAudioPlayerSegment {
  bool Enabled = false;
  int64_t StartSample = 0;
  int64_t StopSample = 100;
  void SetStartSample(int64_t v);
  void SetStopSample(int64_t v);
};

// (sender, first packet, last packet, next packet)
using TLPProgressEvent =
    std::function<void(TSLComponent* sender, int64_t startSample, int64_t endSample,
                       int64_t currentSample)>;

// Reads an Ogg file and sends it one packet record per step through its binary output pin.
// A pull-style source: it negotiates at start who pumps it (the Vorbis decoder downstream
// claims the role in the playback graph) and otherwise runs its own clock. Its positions
// are packet indices within the file, header packets included.
class TALOggPlayer : public TSLComponent {
 public:
  explicit TALOggPlayer(std::string name = "OggPlayer");
  ~TALOggPlayer() override;

  TOWSourcePin& OutputPin() { return FOutputPin; }

  std::string FileName() const { return GetProperty(FFileName); }
  void SetFileName(const std::string& name);
  bool Enabled() const { return GetProperty(FEnabled); }
  void SetEnabled(bool value);
  bool Paused() const { return GetProperty(FPaused); }
  void SetPaused(bool value);
  bool Loop() const { return GetProperty(FLoop); }
  void SetLoop(bool value) { SetProperty(FLoop, value); }
  bool RestartOnNewFile() const { return GetProperty(FRestartOnNewFile); }
  void SetRestartOnNewFile(bool v) { SetProperty(FRestartOnNewFile, v); }
  uint32_t PumpPriority() const { return GetProperty(FPumpPriority); }
  void SetPumpPriority(uint32_t v) { SetProperty(FPumpPriority, v); }
  TSLClockSource ClockSource() const { return GetProperty(FClockSource); }
  void SetClockSource(TSLClockSource v) { SetProperty(FClockSource, v); }
  TALAudioPlayerSegment PlaySegment() const { return GetProperty(FPlaySegment); }
  void SetPlaySegment(const TALAudioPlayerSegment& s);
  int32_t Rate() const { return GetProperty(FRate); }
  void SetRate(int32_t v) { SetProperty(FRate, v); }
  int32_t BufferSize() const { return GetProperty(FBufferSize); }
  void SetBufferSize(int32_t v) { SetProperty(FBufferSize, v); }
  bool Streaming() const { return GetProperty(FStreaming); }
  void SetStreaming(bool v) { SetProperty(FStreaming, v); }

  bool Opened() const;
  int64_t Length() const;       // packets in the file
  int64_t StartSample() const;
  int64_t StopSample() const;   // -1: none
  int64_t CurrentSample() const;
  int64_t FrameDelay() const;   // own clock period, 100-ns units

  // [ui-thread]
  bool Open();
  void Close();
  void Start() { SetEnabled(true); }
  void Stop() { SetEnabled(false); }
  void Pause();
  void Resume();
  void Pump();

  TLPProgressEvent OnProgress;
  std::function<void(TSLComponent* sender)> OnStop;

 protected:
  // Produces the next packet record, or an empty block; false when nothing is produced.
  virtual bool GenerateSoundFrame(TSLDataBufferRef& block);

 private:
  bool SourceDispatch(TOWOperation& op);
  void TryStart(bool optionalRestart);
  void IntStart(bool optionalRestart);
  void MasterPump(TSLComponent* sender, uint64_t id);
  void IntPump();
  void IntStop(bool sendStop, bool destroyClock, bool endStop);
  void DoStop();
  void MainIntStop(bool sendStop, bool destroyClock, bool endStop);
  void ResetPosition();
  long GetData(size_t size);
  void CreateClock();
  void DropClock();
  void PublishProgress();
  void FreeOgg();

  TOWSourcePin FOutputPin;
  std::string FFileName;
  bool FRestartOnNewFile = true;
  uint32_t FPumpPriority = 0;
  bool FEnabled = true;
  bool FPaused = false;
  bool FLoop = false;
  TSLClockSource FClockSource = TSLClockSource::csAuto;
  TALAudioPlayerSegment FPlaySegment;
  int32_t FRate = 10000;
  int32_t FBufferSize = 1024;
  bool FStreaming = false;

  std::FILE* FFileStream = nullptr;
  std::unique_ptr<ogg_sync_state> FSyncState;
  std::unique_ptr<ogg_stream_state> FStreamState;
  ogg_page FOggPage = {};
  ogg_packet FOggPacket = {};
  int FSerialNo = -1;
  int64_t FLength = 0;
  int64_t FStartSample = 0, FStopSample = -1, FSample = 0;
  int64_t FFrameDelay = 0;
  bool FOpened = false, FRunning = false, FIsPump = false, FFirstRequest = true;
  bool FInStartPump = false;
  bool FStopping = false;
  TSLComponent* FMasterPump = nullptr;
  uint64_t FLastOperationID = 0;
  int FPumpCounter = 0;
  bool FRequestSendStop = false, FRequestDestroyTimer = false, FIsEndStop = false;
  std::unique_ptr<TSLClockGenerator> FClockGen;
};

}  // namespace qx
