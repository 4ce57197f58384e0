#pragma once

#include <dlfcn.h>

#include <fstream>
#include <set>
#include <string>

namespace qx::testing {

// In a sanitizer build, keeps every third-party plug-in module now mapped (and what it loaded
// from the plug-in folders) in memory to the end of the process, so the leak check can name
// the module of a leak and the suppressions can leave the plug-ins' own leaks aside while
// ours are still checked. Elsewhere it does nothing: the tests unload and reload as usual.
inline void PinPluginModules() {
#if defined(__SANITIZE_ADDRESS__)
  std::ifstream maps("/proc/self/maps");
  std::set<std::string> seen;
  std::string line;
  while (std::getline(maps, line)) {
    const size_t at = line.find("/usr/lib/");
    if (at == std::string::npos) continue;
    const std::string path = line.substr(at);
    const bool plugin = path.rfind("/usr/lib/vst", 0) == 0 || path.rfind("/usr/lib/lxvst", 0) == 0;
    if (!plugin || !seen.insert(path).second) continue;
    dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  }
#endif
}

}  // namespace qx::testing
