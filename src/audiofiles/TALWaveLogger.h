#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "TALCommonLogger.h"
#include "TALRiffWaveFile.h"

namespace qx {

enum class TALLoggerFileMode : uint8_t { fmTruncate, fmAppend, fmOverride };

// (sender, frames in the file, write position)
using TSLSignalProgressEvent =
    std::function<void(TSLComponent* sender, int64_t countSamples, int64_t currentSample)>;

// Writes the recording stream into a RIFF/WAVE file, frames exactly as they arrive.
//   fmTruncate  a new file (an existing one is replaced)
//   fmAppend    continue an existing file after its last frame (created when missing)
//   fmOverride  write into an existing file from CurrentSample on (created when missing)
// Errors ("Can't open file : %s .", "Can't open stream : %s .", the size limit, a failed
// write) go through OnError; unhandled they raise ESLException on the reporting thread.
// Progress goes to the UI thread, coalesced: at most one event is pending at a time.
class TALWaveLogger : public TALCommonLogger {
 public:
  explicit TALWaveLogger(std::string name = "WaveLogger");
  ~TALWaveLogger() override;

  TALLoggerFileMode FileMode() const { return GetProperty(FFileMode); }
  void SetFileMode(TALLoggerFileMode mode) { SetProperty(FFileMode, mode); }

  int64_t CurrentSample() const;
  void SetCurrentSample(int64_t frame);
  int64_t SamplesCount() const;
  int64_t CurrentTime() const;  // 100-ns units
  void SetCurrentTime(int64_t time);
  int64_t DurationTime() const;

  // Sets the largest file the writer produces (none by default: past 4 GiB it writes RF64).
  void SetSizeLimit(uint64_t bytes);
  // How samples are stored in the file: 0 (the default) as the stream carries them, else a
  // layout of SampleCodec.h (2, 3, 4 bytes of integer PCM, sample::kFloat32) the stream is
  // converted to. Set before the stream starts.
  void SetStoredLayout(unsigned layout) { storedLayout_ = layout; }
  // Samples that went over full scale where integer PCM was stored (saturated), and the
  // largest magnitude of a float stream stored so (full scale 1.0); the figures of the last stream,
  // shared so that they outlive the writer.
  struct TFigures {
    std::atomic<uint64_t> clipped{0};
    std::atomic<double> peak{0.0};
  };
  std::shared_ptr<const TFigures> Figures() const { return figures_; }

  TSLSignalProgressEvent OnProgress;

 protected:
  void BeginAudio(const TALWaveFormatExtensible& format) override;
  void EndAudio() override;
  bool RenderAudio(IALAudioBuffer& buffer) override;

 private:
  void ReportPosition();
  uint32_t RateLocked() const;

  TALRiffWaveFile FFile;
  uint32_t FAudioSampleSize = 0;
  int64_t FCurrentAudioSample = 0;
  int64_t FLoggedSamples = 0;
  TALLoggerFileMode FFileMode = TALLoggerFileMode::fmTruncate;
  uint64_t sizeLimit_ = TALRiffWaveFile::kNoLimit;
  std::atomic<bool> progressPending_{false};
  unsigned storedLayout_ = 0;
  unsigned streamLayout_ = 0, fileLayout_ = 0;  // the stream's and the file's, when they differ
  std::vector<uint8_t> converted_;
  std::shared_ptr<TFigures> figures_ = std::make_shared<TFigures>();
};

}  // namespace qx
