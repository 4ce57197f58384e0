// Any file given as a preset or a bank, to a parameter plug-in and to a chunk plug-in. Each
// input gets fresh hosts (what one input loaded must not shape the next one's run); the
// modules stay resident so that a fresh host costs little.
#include <dlfcn.h>

#include <cstddef>
#include <memory>
#include <cstdint>
#include <sstream>
#include <string>

#include "TALVSTHost.h"

namespace {

std::unique_ptr<qx::TALVSTHost> Host(const char* name) {
  auto h = std::make_unique<qx::TALVSTHost>();
  h->OnError = [](qx::TSLComponent*, const std::string&, uint32_t, bool& handled) { handled = true; };
  h->SetFileName(std::string(QX_PLUGIN_DIR) + "/" + name + ".so");
  h->Open();
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool resident = [] {
    for (const char* name : {"qxgain", "qxchunks"}) {
      dlopen((std::string(QX_PLUGIN_DIR) + "/" + name + ".so").c_str(), RTLD_NOW | RTLD_NODELETE);
    }
    return true;
  }();
  (void)resident;
  const auto values = Host("qxgain");
  const auto chunks = Host("qxchunks");
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  for (auto* host : {values.get(), chunks.get()}) {
    std::istringstream preset(bytes), bank(bytes);
    host->LoadPreset(preset);
    host->LoadBank(bank);
  }
  return 0;
}
