#include "TALRiffWaveFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

namespace qx {

namespace {

constexpr int64_t kHeaderInterval = 1'000'000'000;  // ns

int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t Get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// The chunk kept free after "WAVE" for the 64-bit sizes of an RF64 file: riff size, data size,
// sample count, an empty table.
constexpr uint32_t kDs64Size = 28;
uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Writes all of `data`, or as much as the disk takes: `written` tells how much reached the
// file (errno holds the reason when it is less).
bool PWriteAll(int fd, const void* data, size_t size, uint64_t offset, size_t* written = nullptr) {
  const auto* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  bool ok = true;
  while (done < size) {
    const ssize_t n = pwrite(fd, p + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (written) *written = done;
  return ok;
}

bool PReadAll(int fd, void* data, size_t size, uint64_t offset) {
  auto* p = static_cast<uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = pread(fd, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

bool SameLayout(const TALWaveFormatExtensible& a, const TALWaveFormatExtensible& b) {
  return a.Channels() == b.Channels() && a.SampleRate() == b.SampleRate() &&
         a.BitsPerSample() == b.BitsPerSample() &&
         a.ValidBitsPerSample() == b.ValidBitsPerSample() && a.IsFloat() == b.IsFloat();
}

// True when [from, end) is a sequence of well-formed chunks (printable ids) ending exactly
// at `end`: metadata after the data chunk, which we must not write over.
bool ChunksFollow(int fd, uint64_t from, uint64_t end) {
  if (from >= end) return false;
  while (from + 8 <= end) {
    uint8_t h[8];
    if (!PReadAll(fd, h, 8, from)) return false;
    for (int i = 0; i < 4; ++i) {
      if (h[i] < 0x20 || h[i] > 0x7E) return false;
    }
    from += 8 + uint64_t{Get32(h + 4)} + (Get32(h + 4) & 1);
    if (from == end) return true;
  }
  return false;
}

}  // namespace

TALRiffWaveFile::~TALRiffWaveFile() { Close(); }

TALRiffWaveFile::Result TALRiffWaveFile::OpenLocked(const std::string& path, int flags,
                                                    int& error) {
  fd_ = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    error = errno;
    return errno == ENOENT ? Result::NotFound : Result::CannotOpen;
  }
  // Another recording into the same file would interleave two streams' frames.
  if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    error = errno;
    ::close(fd_);
    fd_ = -1;
    return Result::Locked;
  }
  return Result::Ok;
}

TALRiffWaveFile::Result TALRiffWaveFile::Create(const std::string& path,
                                                const TALWaveFormatExtensible& format,
                                                int& error) {
  Close();
  // Lock first, truncate after, so a file another writer holds is left alone.
  Result r = OpenLocked(path, O_RDWR | O_CREAT, error);
  if (r != Result::Ok) return r;
  // A new file is left as it is: truncating even an empty file makes the file system flush
  // everything written to it when it is closed.
  struct stat st = {};
  if (fstat(fd_, &st) != 0 || (st.st_size > 0 && ftruncate(fd_, 0) != 0)) {
    error = errno;
    Close();
    return Result::CannotOpen;
  }
  std::vector<uint8_t> head;
  head.reserve(128);
  auto add = [&](const void* p, size_t n) {
    head.insert(head.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
  };
  uint8_t word[4];
  add("RIFF", 4);
  add("\0\0\0\0", 4);
  add("WAVE", 4);
  // Room for the sizes of a file that grows past 4 GiB: it becomes an RF64 file in place.
  ds64Offset_ = head.size();
  add("JUNK", 4);
  Put32(word, kDs64Size);
  add(word, 4);
  head.resize(head.size() + kDs64Size, 0);
  add("fmt ", 4);
  const auto plain = format.IsFloat() ? format.ToPlainFloatBytes() : format.ToPlainPcmBytes();
  const auto full = format.ToBytes();
  // Mono and stereo float in the plain float form, which every reader of float WAV knows.
  const bool plainFloat = format.IsFloat() && (format.Channels() == 2 ? format.ChannelMask() == 3 : format.Channels() == 1);
  const bool standard = format.IsStandardFormat() || plainFloat;
  const size_t fmtSize = standard ? plain.size() : full.size();
  Put32(word, static_cast<uint32_t>(fmtSize));
  add(word, 4);
  add(standard ? plain.data() : full.data(), fmtSize);
  add("data\0\0\0\0", 8);
  blockAlign_ = format.BlockAlign();
  dataOffset_ = head.size();
  dataBytes_ = 0;
  limitReached_ = false;
  writeError_ = 0;
  if (!PWriteAll(fd_, head.data(), head.size(), 0)) {
    error = errno;
    Close();
    return Result::CannotOpen;
  }
  headerDirty_ = true;
  UpdateHeader();
  return Result::Ok;
}

TALRiffWaveFile::Result TALRiffWaveFile::Continue(const std::string& path,
                                                  const TALWaveFormatExtensible& format,
                                                  int& error) {
  Close();
  Result r = OpenLocked(path, O_RDWR, error);
  if (r != Result::Ok) return r;
  auto fail = [&](Result why) {
    error = 0;
    ::close(fd_);
    fd_ = -1;
    return why;
  };
  struct stat st;
  if (fstat(fd_, &st) != 0) return fail(Result::CannotOpen);
  const auto fileSize = static_cast<uint64_t>(st.st_size);
  uint8_t h[12];
  if (!PReadAll(fd_, h, 12, 0) || (std::memcmp(h, "RIFF", 4) != 0 && std::memcmp(h, "RF64", 4) != 0) ||
      std::memcmp(h + 8, "WAVE", 4) != 0) {
    return fail(Result::NotContinuable);
  }
  const bool rf64 = std::memcmp(h, "RF64", 4) == 0;
  uint64_t ds64Data = 0;
  ds64Offset_ = 0;
  bool haveFormat = false;
  uint64_t pos = 12;
  while (pos + 8 <= fileSize) {
    uint8_t c[8];
    if (!PReadAll(fd_, c, 8, pos)) return fail(Result::NotContinuable);
    const uint32_t size = Get32(c + 4);
    if ((std::memcmp(c, "JUNK", 4) == 0 || std::memcmp(c, "ds64", 4) == 0) && size >= kDs64Size && !haveFormat) {
      ds64Offset_ = pos;
      if (std::memcmp(c, "ds64", 4) == 0) {
        uint8_t d[16];
        if (!PReadAll(fd_, d, 16, pos + 8)) return fail(Result::NotContinuable);
        ds64Data = Get64(d + 8);
      }
    } else if (std::memcmp(c, "fmt ", 4) == 0) {
      uint8_t fmt[40] = {};
      const size_t n = std::min<size_t>(size, sizeof fmt);
      if (!PReadAll(fd_, fmt, n, pos + 8)) return fail(Result::NotContinuable);
      auto parsed = TALWaveFormatExtensible::FromBytes(std::span<const uint8_t>(fmt, n));
      if (!parsed) return fail(Result::NotContinuable);
      if (!SameLayout(*parsed, format)) return fail(Result::OtherFormat);
      haveFormat = true;
    } else if (std::memcmp(c, "data", 4) == 0) {
      if (!haveFormat) return fail(Result::NotContinuable);
      dataOffset_ = pos + 8;
      if (rf64 && ds64Offset_ == 0) return fail(Result::NotContinuable);
      const uint64_t stated = rf64 && size == 0xFFFFFFFFu ? ds64Data : size;
      uint64_t end = std::min<uint64_t>(dataOffset_ + stated, fileSize);
      const uint64_t next = end + (stated & 1);
      if (next < fileSize && ChunksFollow(fd_, next, fileSize)) {
        return fail(Result::NotContinuable);
      }
      // Anything else after the stated size is audio a cut-short recording wrote after its
      // last header update, or a pad byte: the data runs to the end of the file.
      end = fileSize;
      blockAlign_ = format.BlockAlign();
      dataBytes_ = (end - dataOffset_) / blockAlign_ * blockAlign_;
      limitReached_ = false;
      writeError_ = 0;
      if (ftruncate(fd_, static_cast<off_t>(dataOffset_ + dataBytes_)) != 0) {
        return fail(Result::CannotOpen);
      }
      headerDirty_ = true;
      UpdateHeader();
      return Result::Ok;
    }
    pos += 8 + uint64_t{size} + (size & 1);
  }
  return fail(Result::NotContinuable);
}

uint64_t TALRiffWaveFile::MaxDataBytes() const {
  // Keep room for the pad byte an odd data size needs. Without room for 64-bit sizes (a file
  // of another program continued) the 32-bit sizes are the limit.
  const uint64_t limit = ds64Offset_ ? sizeLimit_ : std::min(sizeLimit_, kRiffLimit);
  if (limit <= dataOffset_ + 1) return 0;
  return (limit - dataOffset_ - 1) / blockAlign_ * blockAlign_;
}

size_t TALRiffWaveFile::WriteFrames(uint64_t frame, const uint8_t* data, size_t frames) {
  if (fd_ < 0 || frames == 0) return 0;
  const uint64_t start = frame * blockAlign_;
  const uint64_t max = MaxDataBytes();
  size_t fit = frames;
  if (start >= max) {
    fit = 0;
  } else if (start + uint64_t{frames} * blockAlign_ > max) {
    fit = static_cast<size_t>((max - start) / blockAlign_);
  }
  if (fit < frames) limitReached_ = true;
  if (fit == 0) return 0;
  const size_t bytes = fit * blockAlign_;
  if (!Put(data, bytes, dataOffset_ + start)) return 0;
  if (start + bytes > dataBytes_) {
    dataBytes_ = start + bytes;
    headerDirty_ = true;
  }
  if (headerDirty_ && NowNs() - lastHeaderUpdateNs_ >= kHeaderInterval) UpdateHeader();
  return writeError_ != 0 ? 0 : fit;  // a refusal while updating is told at once
}

// Consecutive blocks are gathered and written together (one system call per 64 KiB instead of
// one per block); what is gathered reaches the file at the latest with the next header update,
// so a file cut short loses no more than its stale header already allows.
bool TALRiffWaveFile::Put(const uint8_t* data, size_t bytes, uint64_t offset) {
  if (!pending_.empty() && offset != pendingOffset_ + pending_.size() && !FlushPending()) {
    return false;
  }
  if (pending_.empty()) pendingOffset_ = offset;
  if (pending_.size() + bytes > kGatherBytes) {
    if (!FlushPending()) return false;
    if (bytes >= kGatherBytes) {
      size_t written = 0;
      if (!PWriteAll(fd_, data, bytes, offset, &written)) {
        Refused(offset + written);
        return false;
      }
      return true;
    }
    pendingOffset_ = offset;
  }
  pending_.insert(pending_.end(), data, data + bytes);
  return true;
}

bool TALRiffWaveFile::FlushPending() {
  if (pending_.empty()) return true;
  size_t written = 0;
  const bool ok = PWriteAll(fd_, pending_.data(), pending_.size(), pendingOffset_, &written);
  pending_.clear();
  if (!ok) {
    Refused(pendingOffset_ + written);
    return false;
  }
  // The sizes follow every write that reaches the disk, so a process that dies (an effect
  // crashing a render, say) leaves a header that covers all the audio in the file.
  headerDirty_ = true;
  WriteSizes();
  return true;
}

// The disk refused a write (full, a size limit, an I/O error) after `fileEnd` bytes: the file
// keeps the whole frames that reached it, and its sizes say exactly that, so no reader finds
// a header promising audio that is not there or a frame cut in half.
void TALRiffWaveFile::Refused(uint64_t fileEnd) {
  writeError_ = errno;
  const uint64_t reached = fileEnd > dataOffset_ ? (fileEnd - dataOffset_) / blockAlign_ * blockAlign_ : 0;
  if (reached < dataBytes_) dataBytes_ = reached;
  pending_.clear();
  // Shrinking frees blocks, so it works on a full disk; should it fail, the header still
  // tells where the audio ends.
  [[maybe_unused]] const int rc = ftruncate(fd_, static_cast<off_t>(dataOffset_ + dataBytes_));
  headerDirty_ = true;
}

void TALRiffWaveFile::UpdateHeader() {
  if (fd_ < 0) return;
  FlushPending();  // a refusal here cuts the sizes first
  WriteSizes();
}

void TALRiffWaveFile::WriteSizes() {
  if (!headerDirty_) return;
  const uint64_t pad = dataBytes_ & 1;
  const uint64_t riff = dataOffset_ - 8 + dataBytes_ + pad;
  uint8_t v[4];
  if (ds64Offset_ && riff > 0xFFFFFFFFu) {
    // Past 4 GiB: an RF64 file, its sizes in the ds64 chunk, the 32-bit ones all ones.
    uint8_t ds64[8 + kDs64Size] = {'d', 's', '6', '4'};
    Put32(ds64 + 4, kDs64Size);
    Put64(ds64 + 8, riff);
    Put64(ds64 + 16, dataBytes_);
    Put64(ds64 + 24, dataBytes_ / blockAlign_);
    PWriteAll(fd_, ds64, sizeof ds64, ds64Offset_);
    PWriteAll(fd_, "RF64\xFF\xFF\xFF\xFF", 8, 0);
    Put32(v, 0xFFFFFFFFu);
    PWriteAll(fd_, v, 4, dataOffset_ - 4);
    rf64_ = true;
    lastHeaderUpdateNs_ = NowNs();
    headerDirty_ = false;
    return;
  }
  if (rf64_) {
    // Back under 4 GiB (the disk refused the rest): a plain RIFF file again.
    uint8_t junk[8] = {'J', 'U', 'N', 'K'};
    Put32(junk + 4, kDs64Size);
    PWriteAll(fd_, junk, sizeof junk, ds64Offset_);
    PWriteAll(fd_, "RIFF", 4, 0);
    rf64_ = false;
  }
  Put32(v, static_cast<uint32_t>(riff));
  PWriteAll(fd_, v, 4, 4);
  Put32(v, static_cast<uint32_t>(dataBytes_));
  PWriteAll(fd_, v, 4, dataOffset_ - 4);
  lastHeaderUpdateNs_ = NowNs();
  headerDirty_ = false;
}

void TALRiffWaveFile::Close() {
  if (fd_ < 0) return;
  headerDirty_ = true;
  UpdateHeader();
  if (dataBytes_ & 1) {
    const uint8_t zero = 0;
    PWriteAll(fd_, &zero, 1, dataOffset_ + dataBytes_);
  }
  ::close(fd_);  // releases the lock
  fd_ = -1;
}

}  // namespace qx
