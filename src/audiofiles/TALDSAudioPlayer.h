#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "IALAudioBuffer.h"
#include "IALFileDecoder.h"
#include "TOWPin.h"
#include "TSLComponent.h"

namespace qx {

// (sender, first sample, last sample, current sample)
using TALPlayerProgressEvent = std::function<void(TSLComponent* sender, int64_t startSample,
                                                  int64_t endSample, int64_t currentSample)>;

// Plays an audio file that FFmpeg reads (WAV, WMA, MP3 and the rest) into the graph: a decode
// thread sends blocks of BufferSize frames in the file's own rate (or OutputRate) and channels
// (more than two mixed down to stereo; integer PCM of the file's width, 32 bits for lossless
// float files, 16 bits for lossy formats) and waits when downstream is full.
// Positions are sample frames; setting CurrentSample seeks, exactly for PCM files and as
// close as the format's timestamps allow otherwise. Progress and the stop event arrive on the
// UI thread.
class TALDSAudioPlayer : public TSLComponent {
 public:
  explicit TALDSAudioPlayer(std::string name = "DSAudioPlayer");
  ~TALDSAudioPlayer() override;

  TOWSourcePin& OutputPin() { return FOutputPin; }

  std::string FileName() const { return GetProperty(FFileName); }
  // [ui-thread] A new name closes the open file.
  void SetFileName(const std::string& name);
  bool Enabled() const { return FEnabled.load(); }
  // [ui-thread] true starts playing (opening the file if needed), false stops.
  void SetEnabled(bool value);
  void Start() { SetEnabled(true); }
  void Stop() { SetEnabled(false); }
  // [any-thread] Asks the decode thread to stop at its next block without waiting for it (it
  // may be waiting for room downstream); Stop still ends the player.
  void RequestStop();
  bool Paused() const { return FPaused.load(); }
  void Pause();
  void Resume();
  uint32_t BufferSize() const { return FBufferSize.load(); }
  void SetBufferSize(uint32_t frames) { FBufferSize = std::max<uint32_t>(frames, 64); }

  // [ui-thread]
  bool Open();
  void Close();
  bool Opened() const;

  int64_t CurrentSample() const { return FCurrentSample.load(); }
  void SetCurrentSample(int64_t frame);
  int64_t SamplesCount() const { return FSamplesCount.load(); }
  int64_t CurrentTime() const;  // 100-ns units
  void SetCurrentTime(int64_t time);
  TALWaveFormatExtensible Format() const;
  // What the open file itself holds (Format() is what the player sends).
  uint16_t SourceChannels() const { return FSourceChannels.load(); }
  // [ui-thread] 0 (default): the file's own rate; else the file is resampled to this rate as
  // one stream. Takes effect at the next Open.
  uint32_t OutputRate() const { return FOutputRate.load(); }
  void SetOutputRate(uint32_t rate) { FOutputRate = rate; }

  TALPlayerProgressEvent OnProgress;
  std::function<void(TSLComponent* sender)> OnStop;

 private:
  void StartThread();
  void StopThread();
  void ThreadMain();
  void PublishProgress();

  TOWSourcePin FOutputPin;
  std::string FFileName;
  std::atomic<bool> FEnabled{false};
  std::atomic<bool> FPaused{false};
  std::atomic<uint32_t> FBufferSize{4096};
  std::atomic<int64_t> FCurrentSample{0};
  std::atomic<int64_t> FSamplesCount{0};
  std::atomic<int64_t> FSeekTarget{-1};
  std::atomic<bool> FProgressPending{false};
  std::atomic<uint32_t> FOutputRate{0};
  std::atomic<uint16_t> FSourceChannels{0};

  // FFmpeg: touched by the UI thread only while no decode thread runs.
  std::unique_ptr<IALFileDecoder> FDecoder;
  TALWaveFormatExtensible FFormat;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::atomic<bool> stopThread_{false};  // also read by the decode thread between waits
  std::thread FThread;
};

}  // namespace qx
