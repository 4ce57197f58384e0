#pragma once

#include <cstdint>
#include <memory>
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

}  // namespace qx
