/*
 * Carries the traffic between the program and an effect process: futex calls for the shared audio
 * words, and whole packets over the socket. Bytes from ReceivePacket are meant for
 * ParseFromEffect, whose result stays Malformed until the checks for its type pass, so a rejected
 * message may still have fields filled in.
 */
#include "EffectProtocol.h"

#include <linux/futex.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace qx::effectproc {

void FutexWake(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

void FutexWait(std::atomic<uint32_t>& word, uint32_t expected, int64_t timeoutNs) {
  timespec ts{};
  timespec* limit = nullptr;
  if (timeoutNs >= 0) {
    ts.tv_sec = static_cast<time_t>(timeoutNs / 1000000000);
    ts.tv_nsec = static_cast<long>(timeoutNs % 1000000000);
    limit = &ts;
  }
  // The kernel compares the word with expected before sleeping, so a change made just before the
  // call is not slept through. The limit is relative, not a deadline.
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT, expected, limit, nullptr, 0);
}

TFromEffect ParseFromEffect(const uint8_t* data, size_t size) {
  TFromEffect m;
  auto r = TReader::Parse(data, size);
  if (!r) return m;
  m.id = r->Id();
  switch (r->Type()) {
    case TMsg::Reply:
      m.ok = r->U32() != 0;
      m.text = r->Str();
      if (r->Ok()) m.kind = TFromEffect::Kind::Reply;  // the request's own fields follow
      break;
    case TMsg::WindowSize:
      m.width = r->I32();
      m.height = r->I32();
      if (r->Done() && PlausibleWindowSize(m.width, m.height)) {
        m.kind = TFromEffect::Kind::WindowSize;
      }
      break;
    case TMsg::Error:
      m.text = r->Str();
      if (r->Done()) m.kind = TFromEffect::Kind::Error;
      break;
    case TMsg::EditorClosed:
      if (r->Done()) m.kind = TFromEffect::Kind::EditorClosed;
      break;
    default:
      break;
  }
  return m;
}

bool SendMessage(int fd, TWriter& message) {
  const auto& bytes = message.Bytes();
  for (;;) {
    // A closed peer gives an error here instead of raising SIGPIPE.
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n) == bytes.size();
    if (errno != EINTR) return false;
  }
}

ssize_t ReceivePacket(int fd, std::vector<uint8_t>& buffer) {
  buffer.resize(kMaxMessage + 1);
  for (;;) {
    // MSG_TRUNC reports the packet's full length even when it was cut to fit: 70000 bytes exceed
    // kMaxMessage (65536) and give -1.
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || static_cast<size_t>(n) > kMaxMessage) return -1;
    buffer.resize(static_cast<size_t>(n));
    return n;
  }
}

}  // namespace qx::effectproc
