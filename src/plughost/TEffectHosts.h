#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>
#include <string>

#include "TALVSTBasicHost.h"
#include "TPluginFormats.h"

namespace qx {

// A host for plug-ins of `format` in this process, named `name` in the graph. `blockFrames`:
// the frames handed to the plug-in at a time where the format lets the host choose (0: the
// host's own choice).
std::unique_ptr<TALVSTBasicHost> CreateEffectHost(const TPluginFormat& format, const std::string& name,
                                                  uint32_t blockFrames);

// A plug-in as a person may name it: a path (a module, a bundle, a file in one), or an
// installed LV2 plug-in's URI, which comes back as its bundle with the URI as its identifier.
// Anything else comes back as it was given.
TPluginRef ResolvePlugin(const std::string& text, const std::string& id);

// A plug-in as its data describes it, without its code loaded.
struct TDescribedPlugin {
  std::string id, name, vendor, category;
  uint32_t inputs = 0, outputs = 0;
  bool instrument = false;
  std::string ui;       // the kinds of its own editors ("X11UI, GtkUI"); empty: none
  std::string refusal;  // why it cannot be hosted; empty: it can
  std::string readError;  // an error in its data, which may have cut it short; empty: none
};
// [ui-thread] The plug-ins of `path` (a bundle), for a format whose plug-ins describe
// themselves in data (LV2); nothing for a format whose plug-ins must be loaded to be known.
std::optional<std::vector<TDescribedPlugin>> DescribeFromData(const std::string& path);

}  // namespace qx
