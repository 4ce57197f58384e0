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
  // writer's failure on the writer's thread.
  bool Attach(TOWSourcePin& from, const std::string& name, TSLErrorEvent onError, std::string& why);
  // A writer's message about the file being written, naming the output instead of its
  // temporary name.
  std::string Named(std::string text) const;
  // [ui-thread] Completes the file (the writers close it) and puts it in place; "" or why not.
  std::string Finish();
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
};

}  // namespace qx
