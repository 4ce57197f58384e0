#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qx {

// The program's preferences beyond the audio settings, in a file of their own beside the
// settings file (which keeps its fixed 30-line format): "QuillmoxPreferences", one
// "key=value" line each. Unknown keys and malformed lines are skipped, so older and newer
// programs can share the file; a value missing from it keeps its default.
struct TQxPreferences {
  static constexpr const char* kFileName = "QuillmoxPreferences";

  // Effects run in a process of their own (safe from a plug-in's crash or hang).
  bool EffectsInOwnProcess = true;
  // The last audio files and effects opened, newest first, at most kRecentCount each.
  static constexpr size_t kRecentCount = 10;
  std::vector<std::string> RecentAudioFiles, RecentEffects;
  // Folders the plug-in browser looks in beside the standard places, as the person listed them.
  static constexpr size_t kFolderCount = 64;
  // The chosen devices by the sound server's names (the settings file keeps list positions,
  // which change when a device comes or goes); empty: none chosen yet.
  std::string PlayDeviceName, RecDeviceName;
  std::string WindowPlace;  // the main window's "x,y,width,height"; empty: the default
  std::vector<std::string> PluginFolders;

  // Puts `path` first in `list` (once), dropping the oldest beyond kRecentCount. A path that
  // cannot be kept on one line is not remembered.
  static void Remember(std::vector<std::string>& list, const std::string& path);

  // Larger files are not read (the defaults hold and `why` says so).
  static constexpr size_t kMaxBytes = 1 << 20;

  static std::string Path();
  // A missing file gives the defaults with `why` empty; a file that cannot be read, the
  // defaults and the reason in `why`.
  static TQxPreferences Load(const std::string& path, std::string* why = nullptr);
  // Changes the file as `change` says, under a lock shared with every process that updates it,
  // from what it holds at that moment: several programs running at once lose none of each
  // other's changes. Returns "" or why the file could not be written.
  static std::string Update(const std::string& path, const std::function<void(TQxPreferences&)>& change);
  // Replaces the file whole (written beside and renamed); "" or the reason.
  std::string Save(const std::string& path) const;
};

}  // namespace qx
