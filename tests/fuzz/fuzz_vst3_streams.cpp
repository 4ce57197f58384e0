// Any sequence of reads, writes, seeks and resizes on a growable memory stream, a stream
// over a fixed block, and read-only sections of them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "TVST3Streams.h"

using namespace qx::vst3;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> block(64, 0);
  auto grow = TComPtr<IBStream>::Adopt(new TMemoryBStream);
  auto fixed = TComPtr<IBStream>::Adopt(new TMemoryBStream(block.data(), 64));
  size_t i = 0;
  auto take = [&](size_t n) {
    int64_t v = 0;
    for (size_t k = 0; k < n && i < size; ++k) v = (v << 8) | data[i++];
    return v;
  };
  std::vector<uint8_t> buffer(70000);
  while (i < size) {
    const int op = static_cast<int>(take(1));
    IBStream* s = (op & 0x80) ? fixed.get() : grow.get();
    const auto n = static_cast<int32_t>(take(2)) - 1000;  // some negative counts too
    const int32_t count = n < 0 ? n : n % 65536;
    int32_t done = 0;
    int64_t pos = 0;
    switch (op & 7) {
      case 0:
        s->write(buffer.data(), count, &done);
        break;
      case 1:
        s->read(buffer.data(), count, &done);
        break;
      case 2:
        s->seek(take(4) - (1ll << 31), static_cast<int32_t>(take(1) % 4), &pos);
        break;
      case 3:
        s->tell(&pos);
        break;
      case 4:
        static_cast<TMemoryBStream*>(grow.get())->SetSize(count);
        break;
      default: {
        TReadOnlyBStream section(TComPtr<IBStream>::Share(s), take(2) - 100, take(2) - 100);
        section.seek(take(2) - 1000, static_cast<int32_t>(take(1) % 3), &pos);
        section.read(buffer.data(), count, &done);
        break;
      }
    }
  }
  return 0;
}
