#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "TALWaveFormatExtensible.h"

namespace qx {

// A RIFF/WAVE file being recorded: "RIFF" size "WAVE", a "JUNK" chunk kept for 64-bit sizes, a
// `fmt ` chunk (the 18-byte plain PCM form for standard formats, the 40-byte extensible record
// otherwise), then the `data` chunk, which is always last so it can grow. A file that passes
// 4 GiB becomes an RF64 file in place (the "JUNK" chunk turns into its "ds64" chunk). The file is held with an exclusive advisory
// lock while open. Blocks are gathered into 64 KiB writes; the RIFF and `data` sizes are
// rewritten with every write that reaches the disk and at least once a second (and at
// close), so a process that dies mid-recording leaves a valid file whose header covers all
// the audio on disk and lacks at most the last second. A file continued that has no room for
// 64-bit sizes stops at the 32-bit RIFF limit: a write that would pass it is cut at the last
// whole frame that fits and reports it.
class TALRiffWaveFile {
 public:
  enum class Result { Ok, NotFound, CannotOpen, Locked, NotContinuable, OtherFormat };

  TALRiffWaveFile() = default;
  ~TALRiffWaveFile();
  TALRiffWaveFile(const TALRiffWaveFile&) = delete;
  TALRiffWaveFile& operator=(const TALRiffWaveFile&) = delete;

  // Creates (or truncates) `path` for `format`. On failure, `error` holds errno.
  Result Create(const std::string& path, const TALWaveFormatExtensible& format, int& error);
  // Opens an existing WAV file of the same format to write into its data chunk. A file cut
  // short while being recorded (sizes up to a second stale) is continued from its last
  // whole frame.
  Result Continue(const std::string& path, const TALWaveFormatExtensible& format, int& error);

  bool IsOpen() const { return fd_ >= 0; }
  uint64_t Frames() const { return dataBytes_ / blockAlign_; }
  // Writes whole frames at frame position `frame`; returns the frames written, fewer than
  // asked only when the size limit was reached (see LimitReached) or the disk refused.
  size_t WriteFrames(uint64_t frame, const uint8_t* data, size_t frames);
  bool LimitReached() const { return limitReached_; }
  int WriteError() const { return writeError_; }
  // Brings the header's sizes up to date now.
  void UpdateHeader();
  void Close();

  // The largest file this writer may produce, in bytes (none by default; tests set one). A
  // file without room for 64-bit sizes stops at the RIFF format's 4 GiB + 7.
  static constexpr uint64_t kRiffLimit = 0xFFFFFFFFull + 8;
  static constexpr uint64_t kNoLimit = UINT64_MAX;
  void SetSizeLimit(uint64_t bytes) { sizeLimit_ = bytes; }
  // The file has become an RF64 one.
  bool Rf64() const { return rf64_; }

 private:
  static constexpr size_t kGatherBytes = 64 * 1024;
  Result OpenLocked(const std::string& path, int flags, int& error);
  bool Put(const uint8_t* data, size_t bytes, uint64_t offset);
  bool FlushPending();
  void Refused(uint64_t fileEnd);
  void WriteSizes();
  uint64_t MaxDataBytes() const;

  int fd_ = -1;
  uint32_t blockAlign_ = 1;
  uint64_t dataOffset_ = 0;  // file offset of the first data byte
  uint64_t dataBytes_ = 0;
  uint64_t sizeLimit_ = kNoLimit;
  uint64_t ds64Offset_ = 0;  // where the chunk for 64-bit sizes is, 0 when the file has none
  bool rf64_ = false;
  int64_t lastHeaderUpdateNs_ = 0;
  bool headerDirty_ = false;
  bool limitReached_ = false;
  int writeError_ = 0;
  std::vector<uint8_t> pending_;  // consecutive frames not yet written, from pendingOffset_
  uint64_t pendingOffset_ = 0;
};

}  // namespace qx
