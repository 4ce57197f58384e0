#include "TEffectHosts.h"

#include "TALVST3Host.h"
#include "TALVSTHost.h"

namespace qx {

std::unique_ptr<TALVSTBasicHost> CreateEffectHost(const TPluginFormat& format, const std::string& name,
                                                  uint32_t blockFrames) {
  switch (format.kind) {
    case 2:
      return std::make_unique<TALVSTHost>(name);
    case 3: {
      auto host = std::make_unique<TALVST3Host>(name);
      if (blockFrames) host->SetBufferSize(blockFrames);
      return host;
    }
    default:
      return nullptr;
  }
}

}  // namespace qx
