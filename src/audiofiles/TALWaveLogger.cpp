#include "TALWaveLogger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "MainThreadExecute.h"

namespace qx {

namespace {

std::string Formatted(const char* pattern, const std::string& name) {
  std::string s = pattern;
  const auto at = s.find("%s");
  if (at != std::string::npos) s.replace(at, 2, name);
  return s;
}

}  // namespace

TALWaveLogger::TALWaveLogger(std::string name) : TALCommonLogger(std::move(name)) {}

TALWaveLogger::~TALWaveLogger() { BeforeDestruction(); }

void TALWaveLogger::SetSizeLimit(uint64_t bytes) {
  TSLWriteSection w(FComponentLock);
  sizeLimit_ = bytes;
}

void TALWaveLogger::BeginAudio(const TALWaveFormatExtensible& format) {
  std::string name;
  TALLoggerFileMode mode;
  {
    TSLWriteSection w(FComponentLock);
    FAudioSampleSize = format.BlockAlign();
    FLoggedSamples = 0;
    name = FFileName;
    mode = FFileMode;
    FFile.SetSizeLimit(sizeLimit_);
    // The name tried, even if opening fails: a failed file is not retried at every buffer,
    // only after a new name.
    FCurrentFileName = name;
  }
  if (name.empty()) return;  // nothing to open, nothing reported

  int err = 0;
  auto r = TALRiffWaveFile::Result::NotFound;
  if (mode != TALLoggerFileMode::fmTruncate) r = FFile.Continue(name, format, err);
  if (r == TALRiffWaveFile::Result::NotFound) r = FFile.Create(name, format, err);
  if (r != TALRiffWaveFile::Result::Ok) {
    // An existing file that cannot be continued in this format is left untouched.
    const bool stream = r == TALRiffWaveFile::Result::NotContinuable ||
                        r == TALRiffWaveFile::Result::OtherFormat;
    Error(Formatted(stream ? "Can't open stream : %s ." : "Can't open file : %s .", name),
          static_cast<uint32_t>(err));
    return;
  }
  StreamStart();
  TSLWriteSection w(FComponentLock);
  FLoggedSamples = static_cast<int64_t>(FFile.Frames());
  if (mode == TALLoggerFileMode::fmTruncate) {
    FCurrentAudioSample = 0;
  } else if (mode == TALLoggerFileMode::fmAppend) {
    FCurrentAudioSample = FLoggedSamples;
  }
}

void TALWaveLogger::EndAudio() {
  // The processing thread renders what it holds before the file closes; wait outside the
  // component lock, which rendering takes for progress.
  StreamStop();
  TSLWriteSection out(FOutputLock);
  TSLWriteSection w(FComponentLock);
  FAudioSyncQueue.Clear();
  FFile.Close();
}

bool TALWaveLogger::RenderAudio(IALAudioBuffer& buffer) {
  if (!FFile.IsOpen()) return true;
  const size_t frames = FAudioSampleSize ? buffer.ByteSize() / FAudioSampleSize : 0;
  size_t written;
  {
    TSLWriteSection w(FComponentLock);
    written = FFile.WriteFrames(static_cast<uint64_t>(FCurrentAudioSample), buffer.Read(), frames);
    FCurrentAudioSample += static_cast<int64_t>(written);
    if (FCurrentAudioSample > FLoggedSamples) FLoggedSamples = FCurrentAudioSample;
  }
  ReportPosition();
  if (written < frames) {
    // The file is complete up to here; it is closed with its sizes final and the writer
    // drops what follows until the recording ends.
    const bool limit = FFile.LimitReached();
    const int err = FFile.WriteError();
    std::string name;
    {
      TSLWriteSection w(FComponentLock);
      FFile.Close();
      name = FCurrentFileName;
    }
    Error(limit ? Formatted("The WAV file reached its size limit of 4 GB : %s .", name)
                : Formatted("Can't write file : %s .", name) + "\n" + std::strerror(err),
          static_cast<uint32_t>(err));
  }
  return true;
}

void TALWaveLogger::ReportPosition() {
  if (!OnProgress || progressPending_.exchange(true)) return;
  MainThreadExecute(this, false, [this] {
    progressPending_ = false;
    int64_t count, current;
    {
      TSLReadSection r(FComponentLock);
      count = FLoggedSamples;
      current = FCurrentAudioSample;
    }
    if (OnProgress) OnProgress(this, count, current);
  });
}

int64_t TALWaveLogger::CurrentSample() const {
  TSLReadSection r(FComponentLock);
  return FCurrentAudioSample;
}

void TALWaveLogger::SetCurrentSample(int64_t frame) {
  TSLWriteSection w(FComponentLock);
  FCurrentAudioSample = frame < 0 ? 0 : frame;
}

int64_t TALWaveLogger::SamplesCount() const {
  TSLReadSection r(FComponentLock);
  return FLoggedSamples;
}

uint32_t TALWaveLogger::RateLocked() const {
  TSLReadSection in(FInputLock);
  return FWaveFormat ? FWaveFormat->SampleRate() : 0;
}

int64_t TALWaveLogger::CurrentTime() const {
  const uint32_t rate = RateLocked();
  return rate ? CurrentSample() * 10'000'000 / rate : 0;
}

void TALWaveLogger::SetCurrentTime(int64_t time) {
  const uint32_t rate = RateLocked();
  if (rate) SetCurrentSample(time * rate / 10'000'000);
}

int64_t TALWaveLogger::DurationTime() const {
  const uint32_t rate = RateLocked();
  return rate ? SamplesCount() * 10'000'000 / rate : 0;
}

}  // namespace qx
