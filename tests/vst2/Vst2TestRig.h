#pragma once

#include <dlfcn.h>

#include "../plugins/QxTestState.h"
#include "HostRig.h"
#include "TALVSTHost.h"

namespace qx::testing {

inline std::string TestPlugin(const std::string& name) {
  return std::string(QX_PLUGIN_DIR) + "/" + name + ".so";
}


// The test effect's own record of what it was sent (the module must be loaded).
inline const QxTestState* PluginState(const std::string& path) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) return nullptr;
  auto fn = reinterpret_cast<const QxTestState* (*)()>(dlsym(h, "qxtest_state"));
  dlclose(h);  // drops only the reference taken here
  return fn ? fn() : nullptr;
}

struct HostRig : BasicHostRig<TALVSTHost> {
  explicit HostRig(const std::string& plugin = "")
      : BasicHostRig<TALVSTHost>(plugin.empty() ? "" : TestPlugin(plugin)) {}
  const QxTestState* State() { return PluginState(host.FileName()); }
};

}  // namespace qx::testing
