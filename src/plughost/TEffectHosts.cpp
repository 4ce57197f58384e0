#include "TEffectHosts.h"

#include "TALCLAPHost.h"
#include "TALLV2Host.h"
#include "TALVST3Host.h"
#include "TALVSTHost.h"
#include "TLV2Catalog.h"
#include "TLV2World.h"

#include <filesystem>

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
    case 4:
      return std::make_unique<TALLV2Host>(name);
    case 5: {
      auto host = std::make_unique<TALCLAPHost>(name);
      host->SetBlockSize(blockFrames);
      return host;
    }
    default:
      return nullptr;
  }
}

TPluginRef ResolvePlugin(const std::string& text, const std::string& id) {
  std::error_code ec;
  const bool uri = text.find("://") != std::string::npos || text.rfind("urn:", 0) == 0;
  if (uri && !std::filesystem::exists(text, ec)) {
    // From the manifests alone: a whole lilv world takes a quarter of a second to fill, and the
    // plug-in is loaded in its own process anyway.
    if (const std::string bundle = lv2::InstalledBundleOf(text); !bundle.empty()) return {"LV2", bundle, text};
  }
  return {FormatToLoad(text).name, text, id};
}

std::optional<std::vector<TDescribedPlugin>> DescribeFromData(const std::string& path) {
  const TPluginFormat* format = FormatOf(path);
  if (!format || format->name != "LV2") return std::nullopt;
  std::vector<TDescribedPlugin> list;
  for (const lv2::TLV2Description& d : lv2::DescribeBundle(path)) {
    list.push_back({d.uri, d.name, d.maker, d.category, d.inputs, d.outputs, d.instrument, d.ui, d.refusal, d.readError});
  }
  return list;
}

}  // namespace qx
