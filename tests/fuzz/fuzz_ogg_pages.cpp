// Any file given to the Ogg player: its pages are found, checked and cut into packets, and
// every packet the file yields is taken.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "TALOggPlayer.h"
#include "TSLMainLoop.h"

namespace {
struct Reader : qx::TALOggPlayer {
  using TALOggPlayer::GenerateSoundFrame;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qx::TSLMainLoop loop;
  static const std::string path = "/tmp/qx-fuzz-ogg-" + std::to_string(getpid()) + ".ogg";
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  Reader player;
  player.OnError = [](qx::TSLComponent*, const std::string&, uint32_t, bool& handled) { handled = true; };
  player.SetFileName(path);
  if (player.Open()) {
    qx::TSLDataBufferRef block;
    for (int i = 0; i < 100000 && player.GenerateSoundFrame(block); ++i) {
    }
    player.Close();
  }
  loop.ProcessEvents();
  return 0;
}
