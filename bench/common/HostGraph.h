#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "TOWPin.h"
#include "TSLComponent.h"
#include "TSLMainLoop.h"

namespace qx::bench {

// An effect host (VST 2 or VST 3) fed by a bare source pin, with its plug-in open; the
// benchmark connects what it needs to the host's output. Ends the benchmark when the plug-in
// cannot be opened.
template <class Host>
struct HostGraph {
  TSLMainLoop loop;
  TSLComponent owner;
  TOWSourcePin out{&owner, "out", TOWPinDataType::Audio, nullptr};
  Host host;
  explicit HostGraph(const std::string& plugin) {
    host.OnError = [](TSLComponent*, const std::string& t, uint32_t, bool& h) {
      std::fprintf(stderr, "bench: %s\n", t.c_str());
      h = true;
    };
    // The VST 3 host works in the program's 2048-frame blocks; the VST 2 host's are fixed.
    if constexpr (requires { host.SetBufferSize(2048u); }) host.SetBufferSize(2048);
    Connect(out, host.InputPin(0));
    host.SetFileName(plugin);
    if (!host.Open()) {
      std::fprintf(stderr, "bench: cannot open %s\n", plugin.c_str());
      std::exit(1);
    }
  }
};

}  // namespace qx::bench
