#pragma once

#include <dlfcn.h>

#include <string>

#include "../plugins/QxTest3State.h"
#include "HostRig.h"
#include "TALVST3Host.h"

namespace qx::testing {

inline std::string TestPlugin3(const std::string& name) {
  return std::string(QX_PLUGIN_DIR) + "/" + name + ".so";
}

// A VST 3 host in a rig, with our test effect's module kept resident by the test itself, so
// its record of calls survives the host's unloads and reloads.
struct Vst3Rig : BasicHostRig<TALVST3Host> {
  void* module = nullptr;
  explicit Vst3Rig(const std::string& plugin) {
    module = dlopen(TestPlugin3(plugin).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (auto reset = reinterpret_cast<void (*)()>(dlsym(module, "qxtest3_reset"))) reset();
  }
  ~Vst3Rig() {
    host.SetFileName("");
    if (module) dlclose(module);
  }
  const QxTest3State& State() const {
    return *reinterpret_cast<const QxTest3State* (*)()>(dlsym(module, "qxtest3_state"))();
  }
  std::string Calls() const { return State().calls; }
  // The calls made since the last Mark().
  std::string CallsSinceMark() const { return Calls().substr(mark_); }
  void Mark() { mark_ = Calls().size(); }
  int PerformEdit(double v) {
    return reinterpret_cast<int (*)(double)>(dlsym(module, "qxtest3_perform_edit"))(v);
  }

 private:
  size_t mark_ = 0;
};

}  // namespace qx::testing
