// Any file given to the WAV writer to continue (append or override mode).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "TALRiffWaveFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/qx-fuzz-wav-" + std::to_string(getpid()) + ".wav";
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  qx::TALRiffWaveFile f;
  int err = 0;
  const qx::TALWaveFormatExtensible format(44100, 2, 16, 3);
  if (f.Continue(path, format, err) == qx::TALRiffWaveFile::Result::Ok) {
    const uint8_t frame[4] = {1, 2, 3, 4};
    f.WriteFrames(f.Frames(), frame, 1);
    f.Close();
  }
  return 0;
}
