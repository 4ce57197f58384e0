#pragma once

#include <string>
#include <vector>

namespace qx {

// The settings file: exactly 30 lines ending in CR LF, line 0 the header, then indexes and
// slider values as decimal integers (see Defaults()). Kept in
// $XDG_CONFIG_HOME/QxRegistration/Quillmox110Properties (~/.config when unset).
class TQxPropFile {
 public:
  static constexpr const char* kHeader = "Quillmox110PropFile";
  static constexpr const char* kFileName = "Quillmox110Properties";
  static constexpr size_t kLines = 30;
  enum Line : size_t {
    kSampleRate = 1, kBits = 2, kBuffer = 3, kPlayDevice = 4, kRecDevice = 5, kRecFormat = 6,
    kStyle = 7, kWindowState = 8, kPlayVolume = 10, kRecVolume = 11
  };

  static std::string Folder();
  static std::string Path();
  static std::vector<std::string> Defaults();

  // Reads the file into `lines`. A missing file, a wrong line count or header, or a line
  // that is not a decimal integer makes the file invalid: it is deleted and `lines` gets the
  // defaults. Returns true when the file was valid (false: the first-run prompt follows).
  static bool Load(const std::string& path, std::vector<std::string>& lines);
  // Writes the lines with CR LF endings when the folder exists; false when nothing was
  // written.
  static bool Save(const std::string& path, const std::vector<std::string>& lines);
  static bool IsInteger(const std::string& text);
};

}  // namespace qx
