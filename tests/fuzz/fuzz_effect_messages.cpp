// Any packet as a message from an effect process, checked as the program checks it; a reply
// that passes is read on as the answer to a load request.
#include <cstddef>
#include <cstdint>

#include "EffectProtocol.h"

using namespace qx::effectproc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const TFromEffect m = ParseFromEffect(data, size);
  if (m.kind == TFromEffect::Kind::Reply) {
    auto r = TReader::Parse(data, size);
    r->U32();
    r->Str();
    r->U32();
    r->U32();
    r->Str();
    (void)r->Done();
  }
  return 0;
}
