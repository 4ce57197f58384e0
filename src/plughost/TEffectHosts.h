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

}  // namespace qx
