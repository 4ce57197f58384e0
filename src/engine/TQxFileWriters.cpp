#include "TQxFileWriters.h"
#include "LowerCase.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "SafeFiles.h"

namespace qx {

namespace fs = std::filesystem;

TQxFileWriters::~TQxFileWriters() {
  FWav.reset();
  FOgg.reset();
  FEncoder.reset();
  // Never finished: what was written goes, the file of that name stays as it was.
  if (!FTemp.empty()) ::unlink(FTemp.c_str());
}

std::mutex& TQxFileWriters::PlaceLock() {
  static std::mutex lock;
  return lock;
}

bool TQxFileWriters::Attach(TOWSourcePin& from, const std::string& name, TSLErrorEvent onError, std::string& why,
                            unsigned layout) {
  const std::string ext = LowerExtension(name);
  if (ext != ".wav" && ext != ".ogg") {
    why = "the output must be a .wav or .ogg file: " + name;
    return false;
  }
  FPath = name;
  {
    std::lock_guard lock(PlaceLock());
    FTemp = TempBeside(name);
  }
  if (ext == ".wav") {
    FWav = std::make_unique<TALWaveLogger>();
    FWav->OnError = onError;
    FWav->SetFileName(FTemp);
    FWav->SetStoredLayout(layout);
    FFigures = FWav->Figures();
    FLayout = layout;
    Connect(from, FWav->InputPin());
  } else {
    FEncoder = std::make_unique<TALVorbisCompressor>();
    FOgg = std::make_unique<TALOggLogger>();
    FEncoder->OnError = FOgg->OnError = onError;
    FOgg->SetFileName(FTemp);
    Connect(from, FEncoder->InputPin());
    Connect(FEncoder->OutputPin(), FOgg->InputPin());
  }
  return true;
}

std::string TQxFileWriters::Named(std::string text) const {
  for (size_t at; !FTemp.empty() && (at = text.find(FTemp)) != std::string::npos;) text.replace(at, FTemp.size(), FPath);
  return text;
}

std::string TQxFileWriters::Finish(bool whole) {
  FWav.reset();
  FOgg.reset();
  FEncoder.reset();
  if (FTemp.empty()) return {};
  std::lock_guard lock(PlaceLock());
  std::error_code ec;
  const bool written = fs::exists(FTemp, ec);
  const std::string temp = std::exchange(FTemp, std::string());
  if (!written) return "nothing was written to " + FPath;
  if (const std::string why = whole ? RenameIntoPlace(temp, FPath) : PlaceIfAbsent(temp, FPath); !why.empty()) {
    return "cannot put the output in place as " + FPath + ": " + why;
  }
  return {};
}

std::string TQxFileWriters::NothingWritten(const std::string& path) {
  const bool there = ::access(path.c_str(), F_OK) == 0;
  return "nothing was written to " + path + (there ? " (the file there was left as it was)" : "");
}

void TQxFileWriters::Discard() {
  FWav.reset();
  FOgg.reset();
  FEncoder.reset();
  std::lock_guard lock(PlaceLock());
  if (!FTemp.empty()) ::unlink(FTemp.c_str());
  FTemp.clear();
}

}  // namespace qx
