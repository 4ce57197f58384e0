#include "TVST3Streams.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace qx::vst3 {

namespace {

constexpr int64_t kGrowStep = 4096;
// A plug-in state far beyond any real one is refused as an allocation failure instead of
// taking the machine's memory (a seek to a huge position followed by a write would).
constexpr int64_t kMaxMemoryStream = int64_t{512} << 20;

// pos by origin; false for an unknown origin or an overflow.
bool Resolve(int64_t pos, int32_t mode, int64_t current, int64_t end, int64_t& out) {
  int64_t base = 0;
  switch (mode) {
    case kIBSeekSet:
      base = 0;
      break;
    case kIBSeekCur:
      base = current;
      break;
    case kIBSeekEnd:
      base = end;
      break;
    default:
      return false;
  }
  return !__builtin_add_overflow(base, pos, &out);
}

}  // namespace

// ---- memory ----

TMemoryBStream::TMemoryBStream(void* memory, int64_t size)
    : FMemory(static_cast<uint8_t*>(memory)),
      FMemorySize(size),
      FSize(size),
      FOwnMemory(false) {}

TMemoryBStream::~TMemoryBStream() {
  if (FOwnMemory) std::free(FMemory);
}

tresult TMemoryBStream::read(void* buffer, int32_t numBytes, int32_t* numBytesRead) {
  int64_t count = 0;
  if (!FMemory) {
    if (FAllocationError) return kOutOfMemory;
  } else if (buffer && numBytes > 0 && FCursor >= 0) {
    count = numBytes;
    if (FCursor + count > FSize) {
      count = FSize - FCursor;
      if (count <= 0) {
        FCursor = FSize;
        count = 0;
      }
    }
    if (count > 0) {
      std::memcpy(buffer, FMemory + FCursor, static_cast<size_t>(count));
      FCursor += count;
    }
  }
  if (numBytesRead) *numBytesRead = static_cast<int32_t>(count);
  return kResultOk;
}

tresult TMemoryBStream::write(void* buffer, int32_t numBytes, int32_t* numBytesWritten) {
  if (FAllocationError) return kOutOfMemory;
  if (!buffer) return kInvalidArgument;
  int64_t count = numBytes > 0 ? numBytes : 0;
  int64_t end = 0;
  if (FCursor < 0 || __builtin_add_overflow(FCursor, count, &end)) {
    count = 0;
  } else if (end > FSize) {
    if (end > FMemorySize) {
      SetSize(end);
    } else {
      FSize = end;
    }
  }
  if (FAllocationError || !FMemory || FCursor < 0 || count <= 0) {
    count = 0;
  } else {
    std::memcpy(FMemory + FCursor, buffer, static_cast<size_t>(count));
    FCursor += count;
  }
  if (numBytesWritten) *numBytesWritten = static_cast<int32_t>(count);
  return kResultOk;
}

tresult TMemoryBStream::seek(int64_t pos, int32_t mode, int64_t* result) {
  int64_t target = 0;
  if (!Resolve(pos, mode, FCursor, FSize, target)) return kInvalidArgument;
  // A negative position reads and writes nothing; keep it at the start instead.
  if (target < 0) target = 0;
  if (!FOwnMemory && target > FMemorySize) target = FMemorySize;
  FCursor = target;
  if (result) *result = FCursor;
  return kResultOk;
}

tresult TMemoryBStream::tell(int64_t* pos) {
  if (!pos) return kInvalidArgument;
  *pos = FCursor;
  return kResultOk;
}

void TMemoryBStream::SetSize(int64_t size) {
  if (size <= 0) {
    if (FOwnMemory) std::free(FMemory);
    FMemory = nullptr;
    FMemorySize = FSize = FCursor = 0;
    return;
  }
  int64_t capacity = std::max(FMemorySize, size);
  if (capacity > kMaxMemoryStream) {
    FAllocationError = true;
    return;
  }
  capacity = (capacity + kGrowStep - 1) / kGrowStep * kGrowStep;
  if (capacity == FMemorySize) {
    FSize = size;
    return;
  }
  if (!FOwnMemory) {
    FAllocationError = true;
    return;
  }
  auto* grown = static_cast<uint8_t*>(std::realloc(FMemory, static_cast<size_t>(capacity)));
  if (!grown) {
    std::free(FMemory);
    FMemory = nullptr;
    FMemorySize = FSize = FCursor = 0;
    FAllocationError = true;
    return;
  }
  FMemory = grown;
  FMemorySize = capacity;
  FSize = size;
}

// ---- file ----

TComPtr<IBStream> TFileBStream::Open(const std::string& fileName, const std::string& mode) {
  const char* how = "rb";
  for (const char* known : {"rb", "wb", "ab", "r+b", "w+b", "a+b"}) {
    if (mode == known) how = known;
  }
  // The append modes create or empty the file like their write counterparts.
  if (mode == "ab") how = "wb";
  if (mode == "a+b") how = "w+b";
  std::FILE* f = std::fopen(fileName.c_str(), how);
  if (!f) {
    throw std::runtime_error("Cannot open file " + fileName + ": " + std::strerror(errno));
  }
  return TComPtr<IBStream>::Adopt(new TFileBStream(f));
}

TFileBStream::~TFileBStream() {
  if (FFileStream) std::fclose(FFileStream);
}

tresult TFileBStream::read(void* buffer, int32_t numBytes, int32_t* numBytesRead) {
  if (!FFileStream || !buffer || numBytes < 0) return kResultFalse;
  const size_t n = std::fread(buffer, 1, static_cast<size_t>(numBytes), FFileStream);
  if (numBytesRead) *numBytesRead = static_cast<int32_t>(n);
  return n == static_cast<size_t>(numBytes) ? kResultOk : kResultFalse;
}

tresult TFileBStream::write(void* buffer, int32_t numBytes, int32_t* numBytesWritten) {
  if (!FFileStream || !buffer || numBytes < 0) return kResultFalse;
  const size_t n = std::fwrite(buffer, 1, static_cast<size_t>(numBytes), FFileStream);
  if (numBytesWritten) *numBytesWritten = static_cast<int32_t>(n);
  return n == static_cast<size_t>(numBytes) ? kResultOk : kResultFalse;
}

tresult TFileBStream::seek(int64_t pos, int32_t mode, int64_t* result) {
  if (!FFileStream) return kResultFalse;
  const int whence = mode == kIBSeekSet ? SEEK_SET : mode == kIBSeekCur ? SEEK_CUR : SEEK_END;
  if ((mode < kIBSeekSet || mode > kIBSeekEnd) || fseeko(FFileStream, pos, whence) != 0) {
    return kResultFalse;
  }
  if (result) *result = ftello(FFileStream);
  return kResultOk;
}

tresult TFileBStream::tell(int64_t* pos) {
  if (!FFileStream || !pos) return kResultFalse;
  *pos = ftello(FFileStream);
  return kResultOk;
}

// ---- section ----

tresult TReadOnlyBStream::read(void* buffer, int32_t numBytes, int32_t* numBytesRead) {
  if (numBytesRead) *numBytesRead = 0;
  if (!FSourceStream) return kNotInitialized;
  int64_t count = std::min<int64_t>(numBytes, FSectionSize - FSeekPosition);
  if (count <= 0 || !buffer) return kResultOk;
  const tresult sought = FSourceStream->seek(FSourceOffset + FSeekPosition, kIBSeekSet, nullptr);
  if (sought != kResultOk) return sought;
  int32_t got = 0;
  const tresult r = FSourceStream->read(buffer, static_cast<int32_t>(count), &got);
  if (got > 0) FSeekPosition += got;
  if (numBytesRead) *numBytesRead = got;
  return r;
}

tresult TReadOnlyBStream::write(void*, int32_t, int32_t* numBytesWritten) {
  if (numBytesWritten) *numBytesWritten = 0;
  return kNotImplemented;
}

tresult TReadOnlyBStream::seek(int64_t pos, int32_t mode, int64_t* result) {
  int64_t target = 0;
  if (!Resolve(pos, mode, FSeekPosition, FSectionSize, target)) return kInvalidArgument;
  FSeekPosition = std::clamp<int64_t>(target, 0, FSectionSize);
  if (result) *result = FSeekPosition;
  return kResultOk;
}

tresult TReadOnlyBStream::tell(int64_t* pos) {
  if (pos) *pos = FSeekPosition;
  return kResultOk;
}

}  // namespace qx::vst3
