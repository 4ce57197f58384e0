#pragma once

#include <dlfcn.h>

#include "../plugins/QxTestState.h"
#include "TALVSTHost.h"
#include "TSLMainLoop.h"
#include "TestHelpers.h"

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

struct HostRig {
  TSLMainLoop loop;
  TALVSTHost host;
  TestSource src;
  Collector sink;
  std::vector<std::pair<std::string, uint32_t>> errors;
  explicit HostRig(const std::string& plugin = "") {
    Connect(src.out, host.InputPin(0));
    Connect(host.OutputPin(0), sink.in);
    host.OnError = [this](TSLComponent*, const std::string& t, uint32_t code, bool& handled) {
      errors.emplace_back(t, code);
      handled = true;
    };
    if (!plugin.empty()) {
      host.SetFileName(TestPlugin(plugin));
      host.Open();
    }
  }
  const QxTestState* State() { return PluginState(host.FileName()); }
  // Plays `frames` frames of a stereo ramp pair (L counts up, R counts down) through the host.
  void Play(const TALWaveFormatExtensible& f, size_t frames) {
    src.Start(f);
    auto b = IALAudioBuffer::Create(f, frames);
    for (size_t i = 0; i < frames; ++i) {
      b->SetSample(i, 0, static_cast<int32_t>(i % 1000) * 7);
      if (f.Channels() > 1) b->SetSample(i, 1, -static_cast<int32_t>(i % 1000) * 5);
    }
    src.Send(b);
    src.Stop();
  }
};

}  // namespace qx::testing
