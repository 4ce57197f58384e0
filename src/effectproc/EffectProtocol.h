#pragma once

// What the program and an effect process say to each other. Control goes over a Unix socket
// (SOCK_SEQPACKET: one message per packet) as small binary messages with a fixed header;
// audio goes through one shared-memory region with two futex words. Both sides check every
// field they read: the program treats the effect process as untrusted (a plug-in may have
// scribbled over anything), and a message that does not parse ends that process.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <sys/types.h>
#include <string>
#include <vector>

namespace qx::effectproc {

constexpr uint32_t kMagic = 0x50455851;  // "QXEP"
constexpr uint16_t kVersion = 2;
constexpr size_t kMaxMessage = 64 * 1024;
constexpr size_t kMaxString = 4096;

// The descriptors the effect process finds on start.
constexpr int kSocketFd = 3;
constexpr int kSharedFd = 4;

enum class TMsg : uint16_t {
  // program -> effect process, each answered by a Reply with the same id
  Load = 1,        // u32 format kind, u32 block size (0: the host's), u32 stream rate (0: not known), str path, str plug-in id
  EditorShow,      // u64 X11 window id to open the editor inside; answered with i32 w, i32 h,
                   // u32 flags (bit 0: it follows its window's size; bit 1: it shows in a
                   // window of its own, and the program's stays unused)
  EditorHide,      //
  LoadPreset,      // str path (.fxp, .fxb, .vstpreset)
  SetBypass,       // u32 on
  SavePreset,      // str path (.fxp, .fxb, .vstpreset): the effect's settings written there
  Prepare,         // u32 rate, u32 channels, u32 bits, u32 channel mask: set up for that stream
  SetUpCount,      // answered with u32: streams that found the effect not prepared for them
  Describe,        // answered with str vendor, str category, u32 inputs, u32 outputs (main
                   // channels), u32 instrument (1: a synth, not an effect)
  ListParams,      // u32 first: answered with u32 total, u32 n, then n x (str name, str text,
                   // u64 normalised value's bits), as many as fit a message
  SetParam,        // u32 index, u64 normalised value's bits, str text (empty: the value)
  ListPrograms,    // answered with i32 current, str user preset folder, u32 n, n x str name,
                   // u32 m, m x str preset file (lists cut where a message is half full)
  SelectProgram,   // u32 index
  EditorQuery,     // answered with u32: the effect has an editor (its view is made only now)
  ListInFile,      // answered with u32 n, n x (str id, str name): the effects the file holds
  // program -> effect process, no answer
  Key = 20,        // u16 key, u32 modifiers, u32 down, str16 text
  Wheel,           // i32 delta
  Activate,        // u32 active
  EditorResize,    // the person resizes the editor's window: i32 w, h; reply: the size taken
  Quit,            //
  RealTime,        // u32 on: the stream plays in real time (bit 0) or is rendered as fast as it
                   // goes; bit 1: its audio thread asks for real-time scheduling
  // effect process -> program
  Reply = 40,      // u32 ok, str error, then what the request asks for (Load: u32 block,
                   // str name, u32 flags: bit 0 a doubled mono effect)
  WindowSize,      // i32 width, i32 height: the editor asks for a client size
  Error,           // str text: a failure the host reported
  EditorClosed,    // the plug-in's editor closed itself (its own window's close, or its wish)
};

#pragma pack(push, 1)
struct THeader {
  uint32_t magic = kMagic;
  uint16_t version = kVersion;
  uint16_t type = 0;
  uint32_t id = 0;
  uint32_t size = 0;  // payload bytes after the header
};
#pragma pack(pop)
static_assert(sizeof(THeader) == 16);

// Builds one message.
class TWriter {
 public:
  TWriter(TMsg type, uint32_t id) {
    bytes_.reserve(256);  // most messages: no reallocation while they are written
    bytes_.resize(sizeof(THeader));
    THeader h;
    h.type = static_cast<uint16_t>(type);
    h.id = id;
    std::memcpy(bytes_.data(), &h, sizeof h);
  }
  TWriter& U16(uint16_t v) { return Raw(&v, sizeof v); }
  TWriter& U32(uint32_t v) { return Raw(&v, sizeof v); }
  TWriter& I32(int32_t v) { return Raw(&v, sizeof v); }
  TWriter& U64(uint64_t v) { return Raw(&v, sizeof v); }
  TWriter& Str(const std::string& s) {
    const std::string cut = s.substr(0, kMaxString);
    U32(static_cast<uint32_t>(cut.size()));
    return Raw(cut.data(), cut.size());
  }
  TWriter& Str16(const std::u16string& s) {
    const std::u16string cut = s.substr(0, kMaxString / 2);
    U32(static_cast<uint32_t>(cut.size()));
    return Raw(cut.data(), cut.size() * 2);
  }
  // Bytes laid as they are (what another message already holds).
  TWriter& Raw(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    bytes_.insert(bytes_.end(), b, b + n);
    return *this;
  }
  // The finished message, its header's size filled in.
  const std::vector<uint8_t>& Bytes() {
    const auto size = static_cast<uint32_t>(bytes_.size() - sizeof(THeader));
    std::memcpy(bytes_.data() + offsetof(THeader, size), &size, sizeof size);
    return bytes_;
  }

 private:
  std::vector<uint8_t> bytes_;
};

// Reads one received message. Every read is bounds-checked; after a failed read Ok() is
// false for good, so a handler reads all its fields and checks once.
class TReader {
 public:
  // Nothing when the packet is not a whole message of this protocol's version.
  static std::optional<TReader> Parse(const uint8_t* data, size_t n) {
    if (n < sizeof(THeader) || n > kMaxMessage) return std::nullopt;
    THeader h;
    std::memcpy(&h, data, sizeof h);
    if (h.magic != kMagic || h.version != kVersion || h.size != n - sizeof h) return std::nullopt;
    return TReader(h, data + sizeof h, h.size);
  }
  TMsg Type() const { return static_cast<TMsg>(header_.type); }
  uint32_t Id() const { return header_.id; }
  bool Ok() const { return ok_; }
  // All of the payload was read (a longer payload is malformed too).
  bool Done() const { return ok_ && pos_ == size_; }

  uint16_t U16() { return Get<uint16_t>(); }
  uint32_t U32() { return Get<uint32_t>(); }
  int32_t I32() { return Get<int32_t>(); }
  uint64_t U64() { return Get<uint64_t>(); }
  std::string Str() {
    const uint32_t n = U32();
    if (!ok_ || n > kMaxString || n > size_ - pos_) return Bad<std::string>();
    std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return s;
  }
  std::u16string Str16() {
    const uint32_t n = U32();
    if (!ok_ || n > kMaxString / 2 || size_t{n} * 2 > size_ - pos_) return Bad<std::u16string>();
    std::u16string s(n, u'\0');
    std::memcpy(s.data(), data_ + pos_, size_t{n} * 2);
    pos_ += size_t{n} * 2;
    return s;
  }

 private:
  TReader(const THeader& h, const uint8_t* data, size_t size) : header_(h), data_(data), size_(size) {}
  template <class T>
  T Get() {
    if (!ok_ || sizeof(T) > size_ - pos_) return Bad<T>();
    T v;
    std::memcpy(&v, data_ + pos_, sizeof v);
    pos_ += sizeof v;
    return v;
  }
  template <class T>
  T Bad() {
    ok_ = false;
    return T{};
  }
  THeader header_;
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// ---- the shared audio region ----

enum class TAudioCommand : uint32_t { None = 0, Start, Process, Stop };

// Played: `out` holds the processed block; Dry: play the input as it is; Refused: the plug-in
// refused to process (`refusal` says how): the effect is at its end.
enum TAudioAnswer : uint32_t { kAnswerDry = 0, kAnswerPlayed = 1, kAnswerRefused = 2 };

constexpr uint32_t kMaxBlockFrames = 32768;
constexpr uint32_t kMaxBlockBytes = kMaxBlockFrames * 32 * 4;  // 32 channels of 32 bits

// One request at a time: the program writes the command (and for Process the input block),
// then stores `request` + 1 and wakes the effect process; that one handles it, writes the
// answer (and the output block) and stores `done` = `request`, waking the program. A request
// is outstanding while `done` != `request`; the program writes nothing else meanwhile.
struct TSharedAudio {
  std::atomic<uint32_t> request;  // futex word: the effect process waits on it
  std::atomic<uint32_t> done;     // futex word: the program waits on it
  uint32_t command;               // TAudioCommand
  uint32_t frames;                // Process: frames in `in`
  uint8_t format[40];             // Start: the stream's format (TALWaveFormatExtensible bytes)
  uint32_t answer;                // TAudioAnswer
  uint32_t latency;               // Process: the latency the plug-in reports after the block (frames)
  uint32_t latencyFrom;           // Process: the frame of `out` it took effect at (0: all of it) ...
  uint32_t latencyBefore;         // ... and the latency before that frame
  int64_t tail;                   // Process: the tail it reports (TALVSTBasicHost::TailSamples)
  // Process: bytes of `out` written so far, stored after each of the plug-in's blocks. When
  // the effect process dies within a request, what its plug-in did finish is still there.
  std::atomic<uint32_t> produced;
  char refusal[256];              // Refused: how, for the person ("it refused to process (...)")
  alignas(64) uint8_t in[kMaxBlockBytes];
  alignas(64) uint8_t out[kMaxBlockBytes];
};
static_assert(std::atomic<uint32_t>::is_always_lock_free);

// Futex calls on a word of the shared region (a mapping shared between processes, so not
// the private variant).
void FutexWake(std::atomic<uint32_t>& word);
// Waits while `word` == `expected`, at most `timeoutNs` (negative: no limit). Returns at a
// wake, a change, a signal or the timeout: the caller checks the word again.
void FutexWait(std::atomic<uint32_t>& word, uint32_t expected, int64_t timeoutNs);
// The steady clock in nanoseconds, for the deadlines of both sides.
inline int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace qx::effectproc

namespace qx::effectproc {

// A message from the effect process, checked: anything but a well-formed reply, size request
// or error report is Malformed (and ends that process).
struct TFromEffect {
  enum class Kind { Malformed, Reply, WindowSize, Error, EditorClosed } kind = Kind::Malformed;
  uint32_t id = 0;
  int32_t width = 0, height = 0;  // WindowSize: within 0..16384
  std::string text;               // Error: the report; Reply: the error text
  bool ok = false;                // Reply: the request succeeded
};
TFromEffect ParseFromEffect(const uint8_t* data, size_t size);
// An editor's client size the program accepts.
inline bool PlausibleWindowSize(int32_t w, int32_t h) { return w >= 0 && h >= 0 && w <= 16384 && h <= 16384; }

// Sends one message (never blocks for long: a full socket buffer fails the send). False when
// it could not be sent whole.
bool SendMessage(int fd, TWriter& message);
// Receives one packet into `buffer`; its size, 0 at the end of the connection, -1 on an error
// or a packet longer than a message may be.
ssize_t ReceivePacket(int fd, std::vector<uint8_t>& buffer);

}  // namespace qx::effectproc
