// A misbehaving effect process for the proxy's tests: it answers the load request the way
// QXBAD_MODE says, so the program's checks of what an effect process sends can be seen.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "EffectProtocol.h"

using namespace qx::effectproc;

namespace {

void Send(const std::vector<uint8_t>& bytes) { send(kSocketFd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

std::vector<uint8_t> GoodReply(uint32_t id) {
  TWriter w(TMsg::Reply, id);
  w.U32(1).Str("").U32(1024).Str("Bad").U32(0);
  return w.Bytes();
}

}  // namespace

int main() {
  const char* m = std::getenv("QXBAD_MODE");
  const std::string mode = m ? m : "";
  std::vector<uint8_t> packet;
  if (ReceivePacket(kSocketFd, packet) <= 0) return 1;
  auto request = TReader::Parse(packet.data(), packet.size());
  if (!request) return 1;
  const uint32_t id = request->Id();
  std::vector<uint8_t> reply = GoodReply(id);
  if (mode == "magic") {
    reply[0] ^= 0xFF;
  } else if (mode == "version") {
    reply[4] = 99;
  } else if (mode == "size") {
    reply[12] += 3;  // the header claims more payload than the packet has
  } else if (mode == "string") {
    std::memset(reply.data() + 20, 0xFF, 4);  // the error string's length runs past the end
  } else if (mode == "trailing") {
    reply.push_back(0);
    reply[12] += 1;
  } else if (mode == "block") {
    TWriter w(TMsg::Reply, id);
    w.U32(1).Str("").U32(1u << 30).Str("Bad").U32(0);  // a block no region can hold
    reply = w.Bytes();
  } else if (mode == "type") {
    reply[6] = 0x7F;
  } else if (mode == "id") {
    reply[8] += 1;
  } else if (mode == "window") {
    TWriter w(TMsg::WindowSize, 0);
    w.I32(-5).I32(1 << 20);
    reply = w.Bytes();
  } else if (mode == "huge") {
    reply.assign(kMaxMessage + 100, 0x41);
  }
  Send(reply);
  if (mode.empty()) {
    while (ReceivePacket(kSocketFd, packet) > 0) {
    }
    return 0;
  }
  pause();  // a malformed message must end this process: the program kills it
  return 0;
}
