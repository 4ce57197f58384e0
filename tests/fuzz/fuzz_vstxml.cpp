// Any document given as a VSTXML description.
#include <cstddef>
#include <cstdint>
#include <string>

#include "TVSTXMLParameters.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qx::TVSTXMLParameters x;
  std::string error;
  x.Parse(std::string(reinterpret_cast<const char*>(data), size), error);
  return 0;
}
