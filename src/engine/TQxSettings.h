#pragma once

#include <array>
#include <string>

namespace qx {

// The program's audio and window settings as named fields, and the one place where they are
// read from and written to the settings file (TQxPropFile holds its line layout).
struct TQxSettings {
  static constexpr std::array<int, 5> kSampleRates = {11025, 44100, 48000, 96000, 192000};
  static constexpr std::array<int, 4> kBits = {8, 16, 24, 32};
  static constexpr std::array<int, 3> kBufferSizes = {512, 1024, 2048};
  static constexpr int kStyles = 6;
  static constexpr int kVolumeMax = 10000;

  // Indexes into the lists above; device indexes into the device lists, -1 = none.
  int SampleRateIndex = 1;
  int BitsIndex = 1;
  int BufferIndex = 1;
  int PlayDevice = 0;
  int RecDevice = 0;
  bool RecordOgg = false;
  int Style = 0;
  bool Maximized = false;
  // Slider positions, 0 (full volume) .. 10000 (silent).
  int PlayVolume = 2000;
  int RecVolume = 2000;

  int SampleRate() const { return kSampleRates[static_cast<size_t>(SampleRateIndex)]; }
  int Bits() const { return kBits[static_cast<size_t>(BitsIndex)]; }
  int BufferSize() const { return kBufferSizes[static_cast<size_t>(BufferIndex)]; }
  // The audio choices of the properties dialog (not the look or the volumes).
  bool SameAudio(const TQxSettings& other) const;

  // Reads the settings file at `path`. A file that is not a valid settings file (missing,
  // wrong header or line count, a line that is not a decimal integer) is deleted and the
  // defaults are returned with `valid` false: the first-run prompt follows. In a valid file
  // a value out of its range takes the default of its field, so the program never selects
  // a list entry that does not exist.
  static TQxSettings Load(const std::string& path, bool& valid);
  // Writes the file (30 lines, CR LF); false when nothing could be written.
  bool Save(const std::string& path) const;
  // The settings file's path: $XDG_CONFIG_HOME/QxRegistration/Quillmox110Properties.
  static std::string Path();
};

}  // namespace qx
