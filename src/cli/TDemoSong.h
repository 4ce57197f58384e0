#pragma once

#include <string>

namespace qx {

// Writes the demo song the main job renders: about twelve seconds of a small piece (melody,
// bass and a soft pad) synthesised here, 44.1 kHz stereo 16-bit WAV. Always the same bytes.
bool WriteDemoSong(const std::string& path);

}  // namespace qx
