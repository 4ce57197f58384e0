// Any file given as a preset or a bank, to a parameter plug-in and to a chunk plug-in.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "TALVSTHost.h"

namespace {

qx::TALVSTHost* Host(const char* name) {
  auto* h = new qx::TALVSTHost;
  h->OnError = [](qx::TSLComponent*, const std::string&, uint32_t, bool& handled) { handled = true; };
  h->SetFileName(std::string(QX_PLUGIN_DIR) + "/" + name + ".so");
  h->Open();
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qx::TALVSTHost* values = Host("qxgain");
  static qx::TALVSTHost* chunks = Host("qxchunks");
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  for (auto* host : {values, chunks}) {
    std::istringstream preset(bytes), bank(bytes);
    host->LoadPreset(preset);
    host->LoadBank(bank);
  }
  return 0;
}
