// Any file given as the settings file and as the preferences file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "TQxPreferences.h"
#include "TQxSettings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/qx-fuzz-settings-" + std::to_string(getpid());
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  bool valid = false;
  const qx::TQxSettings s = qx::TQxSettings::Load(path, valid);
  (void)s.SampleRate();
  (void)s.Bits();
  (void)s.BufferSize();
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  (void)qx::TQxPreferences::Load(path);
  return 0;
}
