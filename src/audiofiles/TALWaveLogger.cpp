/*
 * Turns the base logger's stream callbacks into writes on one WAV file. BeginAudio settles the
 * stored layout and opens the file, RenderAudio converts each buffer if needed and writes it at
 * the current position, and EndAudio drains and closes. FComponentLock guards the position, the
 * frame count and the size limit, which other threads may read or set meanwhile. The layouts and
 * the conversion buffer are used without it, so they must not change while buffers are rendered.
 */
#include "TALWaveLogger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "MainThreadExecute.h"
#include "SampleCodec.h"

namespace qx {

namespace {

// Plain text replacement of the first "%s" only, so percent signs in a file name stay as they are.
std::string Formatted(const char* pattern, const std::string& name) {
  std::string s = pattern;
  const auto at = s.find("%s");
  if (at != std::string::npos) s.replace(at, 2, name);
  return s;
}

}  // namespace

TALWaveLogger::TALWaveLogger(std::string name) : TALCommonLogger(std::move(name)) {}

// Called here because, once the base destructor runs, virtual calls no longer reach this class's
// overrides and its members are gone.
TALWaveLogger::~TALWaveLogger() { BeforeDestruction(); }

// Reaches the file at the next BeginAudio; a file already open keeps its limit.
void TALWaveLogger::SetSizeLimit(uint64_t bytes) {
  TSLWriteSection w(FComponentLock);
  sizeLimit_ = bytes;
}

void TALWaveLogger::BeginAudio(const TALWaveFormatExtensible& streamFormat) {
  std::string name;
  TALLoggerFileMode mode;
  TALWaveFormatExtensible format = streamFormat;
  figures_->clipped = 0;
  figures_->peak = 0.0;
  streamLayout_ = fileLayout_ = 0;
  if (storedLayout_ != 0 && storedLayout_ != streamFormat.SampleLayout()) {
    if (storedLayout_ == sample::kFloat32) {
      format.SetFloat(true);
    } else {
      // An integer layout is its byte count, so 3 gives 24 valid bits.
      format.SetValidBitsPerSample(static_cast<uint16_t>(8 * storedLayout_));
    }
    streamLayout_ = streamFormat.SampleLayout();
    fileLayout_ = storedLayout_;
  }
  {
    TSLWriteSection w(FComponentLock);
    // The stream's frame size, not the file's: RenderAudio divides incoming bytes by it before
    // converting.
    FAudioSampleSize = streamFormat.BlockAlign();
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
  // Only NotFound leads on to Create; any other failure to continue must not replace the existing
  // file.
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
  // fmOverride has no branch: the position set beforehand through SetCurrentSample stays and is
  // where writing starts.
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
  // A partial frame at the end is dropped: 10 bytes of 4-byte frames give 2.
  const size_t frames = FAudioSampleSize ? buffer.ByteSize() / FAudioSampleSize : 0;
  const uint8_t* data = buffer.Read();
  if (fileLayout_ != 0) {
    const size_t samples = frames * buffer.Channels();
    converted_.resize(samples * sample::LayoutBytes(fileLayout_));
    uint64_t clipped = 0;
    // Seeded with the peak so far to carry it across buffers. Load and store are separate steps,
    // so only one thread may render at a time.
    double peak = figures_->peak.load(std::memory_order_relaxed);
    sample::ConvertSamples(streamLayout_, fileLayout_, data, converted_.data(), samples, clipped, peak);
    if (clipped) figures_->clipped.fetch_add(clipped, std::memory_order_relaxed);
    figures_->peak.store(peak, std::memory_order_relaxed);
    data = converted_.data();
  }
  size_t written;
  {
    TSLWriteSection w(FComponentLock);
    written = FFile.WriteFrames(static_cast<uint64_t>(FCurrentAudioSample), data, frames);
    FCurrentAudioSample += static_cast<int64_t>(written);
    // Overwriting inside the file leaves the count alone: with 1000 frames, writing 300 at 200
    // moves the position to 500 and the count stays 1000.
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
    // Reported after the lock is released, so a handler can query positions. The system's reason
    // is appended to the second message only, as + binds tighter than ?:.
    Error(limit ? Formatted("The WAV file reached its size limit of 4 GB : %s .", name)
                : Formatted("Can't write file : %s .", name) + "\n" + std::strerror(err),
          static_cast<uint32_t>(err));
  }
  return true;
}

void TALWaveLogger::ReportPosition() {
  if (!OnProgress || progressPending_.exchange(true)) return;
  MainThreadExecute(this, false, [this] {
    // Cleared before the positions are read: a write that lands after the read can then queue
    // another event instead of going unreported.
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

// 0 means no format is known yet; the time methods then return 0 or ignore the call.
uint32_t TALWaveLogger::RateLocked() const {
  TSLReadSection in(FInputLock);
  return FWaveFormat ? FWaveFormat->SampleRate() : 0;
}

int64_t TALWaveLogger::CurrentTime() const {
  const uint32_t rate = RateLocked();
  return rate ? CurrentSample() * 10'000'000 / rate : 0;
}

// Both conversions truncate, so a round trip can lose a frame: at 44100 Hz frame 100 reads as
// 22675, which sets frame 99.
void TALWaveLogger::SetCurrentTime(int64_t time) {
  const uint32_t rate = RateLocked();
  if (rate) SetCurrentSample(time * rate / 10'000'000);
}

int64_t TALWaveLogger::DurationTime() const {
  const uint32_t rate = RateLocked();
  return rate ? SamplesCount() * 10'000'000 / rate : 0;
}

}  // namespace qx
