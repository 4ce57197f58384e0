#pragma once

#include <cstdio>
#include <string>

#include "TVST3Object.h"

namespace qx::vst3 {

// A growable block of bytes: hands the component's state to the controller at every open.
// Wrapping a caller's block, it never grows and never frees it.
class TMemoryBStream : public TVST3Object<IBStream> {
 public:
  TMemoryBStream() = default;
  TMemoryBStream(void* memory, int64_t size);
  ~TMemoryBStream() override;

  tresult read(void* buffer, int32_t numBytes, int32_t* numBytesRead) override;
  tresult write(void* buffer, int32_t numBytes, int32_t* numBytesWritten) override;
  tresult seek(int64_t pos, int32_t mode, int64_t* result) override;
  tresult tell(int64_t* pos) override;

  void SetSize(int64_t size);
  int64_t Size() const { return FSize; }
  const uint8_t* Data() const { return FMemory; }

 private:
  uint8_t* FMemory = nullptr;
  int64_t FMemorySize = 0;
  int64_t FSize = 0;
  int64_t FCursor = 0;
  bool FOwnMemory = true;
  bool FAllocationError = false;
};

// A file, closed with the stream's last reference.
class TFileBStream : public TVST3Object<IBStream> {
 public:
  // Mode texts as fopen's: "rb", "wb", "ab", "r+b", "w+b", "a+b"; anything else reads.
  // Throws std::runtime_error naming the file and the reason when it cannot be opened.
  static TComPtr<IBStream> Open(const std::string& fileName, const std::string& mode);
  ~TFileBStream() override;

  tresult read(void* buffer, int32_t numBytes, int32_t* numBytesRead) override;
  tresult write(void* buffer, int32_t numBytes, int32_t* numBytesWritten) override;
  tresult seek(int64_t pos, int32_t mode, int64_t* result) override;
  tresult tell(int64_t* pos) override;

 private:
  explicit TFileBStream(std::FILE* file) : FFileStream(file) {}
  std::FILE* FFileStream = nullptr;
};

// A read-only window onto [offset, offset + size) of another stream: one chunk of a preset
// file, handed to the plug-in.
class TReadOnlyBStream : public TVST3Object<IBStream> {
 public:
  TReadOnlyBStream(TComPtr<IBStream> source, int64_t offset, int64_t size)
      : FSourceStream(std::move(source)), FSourceOffset(offset), FSectionSize(size) {}

  tresult read(void* buffer, int32_t numBytes, int32_t* numBytesRead) override;
  tresult write(void* buffer, int32_t numBytes, int32_t* numBytesWritten) override;
  tresult seek(int64_t pos, int32_t mode, int64_t* result) override;
  tresult tell(int64_t* pos) override;

 private:
  TComPtr<IBStream> FSourceStream;
  int64_t FSourceOffset;
  int64_t FSectionSize;
  int64_t FSeekPosition = 0;
};

}  // namespace qx::vst3
