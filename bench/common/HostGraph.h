#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "BenchUtil.h"
#include "TALWaveLogger.h"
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

// `name`-render: five minutes of music through `plugin` in render mode (source -> host -> WAV
// writer) against ffmpeg running the same effect's LADSPA build as the audio filter
// `ladspaFilter` (its -af argument) on the same file; prints the figures and the last line.
template <class Host>
int RenderAgainstLadspa(const std::string& name, const std::string& work, const std::string& plugin,
                        const std::string& ladspaFilter) {
  const double seconds = 300;
  const auto pcm = MakeMusic(44100, seconds);
  const std::string wav = work + "/music.wav";
  if (!WriteWav(wav, pcm, 44100)) return 1;
  auto ours = [&] {
    Remove(work + "/ours.wav");
    HostGraph<Host> g(plugin);
    TALWaveLogger writer;
    Connect(g.host.OutputPin(0), writer.InputPin());
    writer.SetFileName(work + "/ours.wav");
    const auto t0 = Clock::now();
    PushPcm(g.out, pcm, 2048);
    return Seconds(t0);
  };
  const std::string ffmpeg = "ffmpeg -hide_banner -loglevel error -y -i '" + wav + "' -af \"" +
                             ladspaFilter + "\" '" + work + "/ref.wav'";
  const auto t = BestOfAlternating(4, ours, [&] {
    Remove(work + "/ref.wav");
    return TimeCommand(ffmpeg);
  });
  std::printf("ours %.3f s (%.0f x real time), ffmpeg + LADSPA %.3f s\n", t.ours, seconds / t.ours, t.ref);
  std::printf("%s-render: %.0f x real time; ratio %.2f vs ffmpeg with the LADSPA build\n", name.c_str(),
              seconds / t.ours, t.Ratio());
  return 0;
}

}  // namespace qx::bench
