// Any bytes as a .vstpreset, loaded into a real (test) component and controller: first for
// the host's class, then for whatever class the file names, so the chunk paths are reached.
#include <dlfcn.h>

#include <cstddef>
#include <memory>
#include <cstdint>
#include <string>

#include "TALVST3Host.h"
#include "TVST3PresetFile.h"
#include "TVST3Streams.h"

using namespace qx::vst3;

namespace {

std::unique_ptr<qx::TALVST3Host> Host() {
  auto h = std::make_unique<qx::TALVST3Host>();
  h->OnError = [](qx::TSLComponent*, const std::string&, uint32_t, bool& handled) { handled = true; };
  h->SetFileName(std::string(QX_PLUGIN_DIR) + "/qx3split.so");
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A fresh component and controller per input (what one input set must not shape the next
  // one's run); the module stays resident so that this costs little.
  static void* resident = dlopen((std::string(QX_PLUGIN_DIR) + "/qx3split.so").c_str(), RTLD_NOW | RTLD_NODELETE);
  (void)resident;
  const auto host = Host();
  std::string bytes(reinterpret_cast<const char*>(data), size);
  auto stream = TComPtr<IBStream>::Adopt(new TMemoryBStream(bytes.data(), static_cast<int64_t>(size)));
  TVST3PresetFile::LoadPreset(stream, host->Processor().ID(), host->Component(), host->Controller());
  TVST3PresetFile file(stream);
  if (file.ReadChunkList()) {
    TVST3PresetFile::LoadPreset(stream, file.GetClassID(), host->Component(), host->Controller());
    ProgramListID id = 0;
    file.GetUnitProgramListID(id);
    int32_t metaSize = 0;
    if (file.ReadMetaInfo(nullptr, metaSize) && metaSize < (1 << 20)) {
      std::string meta(static_cast<size_t>(metaSize), '\0');
      file.ReadMetaInfo(meta.data(), metaSize);
    }
  }
  return 0;
}
