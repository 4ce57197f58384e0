#pragma once

#include <string>
#include <utility>
#include <vector>

#include "TSLMainLoop.h"
#include "TestHelpers.h"

namespace qx::testing {

// An effect host between a test source and a collector, with a UI loop and its errors
// recorded (and marked handled).
template <class Host>
struct BasicHostRig {
  TSLMainLoop loop;
  Host host;
  TestSource src;
  Collector sink;
  std::vector<std::pair<std::string, uint32_t>> errors;
  explicit BasicHostRig(const std::string& pluginPath = "") {
    Connect(src.out, host.InputPin(0));
    Connect(host.OutputPin(0), sink.in);
    sink.storeLike = &src.started;
    host.OnError = [this](TSLComponent*, const std::string& t, uint32_t code, bool& handled) {
      errors.emplace_back(t, code);
      handled = true;
    };
    if (!pluginPath.empty()) {
      host.SetFileName(pluginPath);
      host.Open();
    }
  }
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
