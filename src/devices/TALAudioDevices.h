#pragma once

#include <string>
#include <vector>

namespace qx {

struct TALAudioDevice {
  std::string Name;         // the sound server's name for it (how it is chosen)
  std::string Description;  // what the user sees
};

// The sound server as the program sees it: PipeWire through its PulseAudio interface, or
// PulseAudio itself, reached with libpulse (no autospawn). With no server every list is
// empty and ServerInfo is empty.
class TALAudioDevices {
 public:
  static std::vector<TALAudioDevice> PlaybackDevices();
  static std::vector<TALAudioDevice> CaptureDevices();
  // "<server name> <version>", or empty without a server.
  static std::string ServerInfo();
  // The server's default output and input (device names), empty when it has none.
  struct TDefaults {
    std::string sink, source;
  };
  static TDefaults Defaults();
};

}  // namespace qx
