// Any bytes as a .vstpreset, loaded into a real (test) component and controller: first for
// the host's class, then for whatever class the file names, so the chunk paths are reached.
#include <cstddef>
#include <cstdint>
#include <string>

#include "TALVST3Host.h"
#include "TVST3PresetFile.h"
#include "TVST3Streams.h"

using namespace qx::vst3;

namespace {

qx::TALVST3Host* Host() {
  auto* h = new qx::TALVST3Host;
  h->OnError = [](qx::TSLComponent*, const std::string&, uint32_t, bool& handled) { handled = true; };
  h->SetFileName(std::string(QX_PLUGIN_DIR) + "/qx3split.so");
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qx::TALVST3Host* host = Host();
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
