#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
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
  explicit HostGraph(const std::string& plugin, uint32_t block = 2048,
                     const std::function<void(Host&)>& prepare = nullptr) {
    if (prepare) prepare(host);
    host.OnError = [](TSLComponent*, const std::string& t, uint32_t, bool& h) {
      std::fprintf(stderr, "bench: %s\n", t.c_str());
      h = true;
    };
    // The VST 3 host works in the program's 2048-frame blocks unless told; the VST 2 host's
    // are fixed.
    if constexpr (requires { host.SetBufferSize(2048u); }) host.SetBufferSize(block);
    Connect(out, host.InputPin(0));
    host.SetFileName(plugin);
    if (!host.Open()) {
      std::fprintf(stderr, "bench: cannot open %s\n", plugin.c_str());
      std::exit(1);
    }
  }
};

// `name`-render: whole processes doing the same job on the same five-minute WAV file into a
// 16-bit WAV file: `quillmox-render --effect PLUGIN` (the effect in its own process, and again
// with --in-process) against ffmpeg running the same effect's LADSPA build as the audio filter
// `ladspaFilter` with the same settings (or, `peer` says, another build or host of it). The
// outputs must agree (same length, difference at least 80 dB below the signal) before a ratio
// is printed.
inline int RenderAgainstLadspa(const std::string& name, const std::string& work, const std::string& plugin,
                               const std::string& ladspaFilter, const std::string& peer = "ffmpeg + LADSPA") {
  const double seconds = 300;
  const std::string wav = work + "/music.wav";
  if (!WriteWav(wav, MakeMusic(44100, seconds), 44100)) return 1;
  const std::string render = std::string(QX_BIN_DIR) + "/quillmox-render ";
  const std::string own = render + "--effect '" + plugin + "' '" + wav + "' -o '" + work + "/ours.wav'";
  const std::string inside = render + "--in-process --effect '" + plugin + "' '" + wav + "' -o '" + work + "/inside.wav'";
  const std::string ffmpeg = "ffmpeg -hide_banner -loglevel error -y -i '" + wav + "' -af \"" + ladspaFilter +
                             "\" -c:a pcm_s16le '" + work + "/ref.wav'";
  const auto t = BestOfAlternating(
      4, [&] { Remove(work + "/ours.wav"); return TimeCommand(own); },
      [&] { Remove(work + "/ref.wav"); return TimeCommand(ffmpeg); });
  const auto in = BestOfAlternating(
      4, [&] { Remove(work + "/ours.wav"); return TimeCommand(own); },
      [&] { Remove(work + "/inside.wav"); return TimeCommand(inside); });
  const double db = DifferenceDb(work + "/ours.wav", work + "/ref.wav");
  const double dbModes = DifferenceDb(work + "/ours.wav", work + "/inside.wav");
  std::printf("outputs: ours vs %s %.1f dB, own process vs in process %.1f dB (below the signal)\n", peer.c_str(), db,
              dbModes);
  if (db > -80 || dbModes > -80) {
    std::fprintf(stderr, "%s-render: the outputs do not agree; no ratio\n", name.c_str());
    return 1;
  }
  t.Print("quillmox-render (effect in its own process)", peer.c_str());
  in.Print("own process", "--in-process");
  std::printf("own process vs in process: %.3f (wall time ratio, above 0.95 wanted)\n", in.ours.wall > 0 ? in.ref.wall / in.ours.wall : 0);
  std::printf("%s-render: %.0f x real time; ratio %.2f vs %s\n", name.c_str(), seconds / t.ours.wall, t.Ratio(),
              peer.c_str());
  return 0;
}

}  // namespace qx::bench
