#pragma once

#include <string>

namespace qx {

// The program's preferences beyond the audio settings, in a file of their own beside the
// settings file (which keeps its fixed 30-line format): "QuillmoxPreferences", one
// "key=value" line each. Unknown keys and malformed lines are skipped, so older and newer
// programs can share the file; a value missing from it keeps its default.
struct TQxPreferences {
  static constexpr const char* kFileName = "QuillmoxPreferences";

  // Effects run in a process of their own (safe from a plug-in's crash or hang).
  bool EffectsInOwnProcess = true;

  static std::string Path();
  static TQxPreferences Load(const std::string& path);
  // False when the file could not be written.
  bool Save(const std::string& path) const;
};

}  // namespace qx
