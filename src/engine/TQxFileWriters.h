#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "TALOggLogger.h"
#include "TALVorbisCompressor.h"
#include "TALWaveLogger.h"

namespace qx {

// A render's output behind a pin: a WAV file, or an Ogg Vorbis file through an encoder, by the
// name's extension. It is written beside its name and put in place whole by Finish, so that a
// file of that name stays as it was until then, and when the render fails.
class TQxFileWriters {
 public:
  TQxFileWriters() = default;
  ~TQxFileWriters();
  TQxFileWriters(const TQxFileWriters&) = delete;
  TQxFileWriters& operator=(const TQxFileWriters&) = delete;

  // [ui-thread] False with `why` for a name that is neither .wav nor .ogg. `onError` gets a
  // writer's failure on the writer's thread. A WAV file stores its samples in `layout` (one of
  // SampleCodec.h; 0: as the stream carries them); Vorbis takes the stream as it is.
  bool Attach(TOWSourcePin& from, const std::string& name, TSLErrorEvent onError, std::string& why,
              unsigned layout = 0);
  // After the stream: how a WAV file stored its samples (0 for Ogg), the samples clipped in
  // storing them, and the largest magnitude of a float stream stored as integers (full scale 1.0).
  unsigned StoredLayout() const { return FLayout; }
  uint64_t ClippedSamples() const { return FFigures ? FFigures->clipped.load() : 0; }
  double Peak() const { return FFigures ? FFigures->peak.load() : 0; }
  // A writer's message about the file being written, naming the output instead of its
  // temporary name.
  std::string Named(std::string text) const;
  // [ui-thread] Completes the file (the writers close it) and puts it in place; "" or why not.
  // A part of a render (`whole` false: the effect failed on the way) is put in place only where
  // no file of that name is: it never replaces a whole one.
  std::string Finish(bool whole = true);
  // [ui-thread] The render was called off: what was written goes, the file of that name stays
  // as it was.
  void Discard();
  // What a called-off render tells of `path`: that nothing was written to it, and whether a
  // file there was kept.
  static std::string NothingWritten(const std::string& path);
  // [ui-thread] The file under its temporary name while it is written; empty when none.
  const std::string& Partial() const { return FTemp; }
  // Held while a finished file is put in place: whoever completes an abandoned render from
  // another thread takes it too.
  static std::mutex& PlaceLock();

 private:
  std::unique_ptr<TALWaveLogger> FWav;
  std::unique_ptr<TALVorbisCompressor> FEncoder;
  std::unique_ptr<TALOggLogger> FOgg;
  std::string FPath, FTemp;
  unsigned FLayout = 0;
  std::shared_ptr<const TALWaveLogger::TFigures> FFigures;
};

}  // namespace qx
