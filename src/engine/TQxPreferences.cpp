/*
 * Keeps the preferences as text, one pair to a line, and guards changes made by several processes.
 * Load starts from the defaults and overwrites only what it recognises; Save writes the whole set
 * back at once. Update joins the two: it loads, lets the caller's function edit the result and
 * saves, all under one file lock, whereas a bare Load followed later by Save could undo another
 * process's change. Remember orders the recent lists that Save then writes out entry by entry.
 */
#include "TQxPreferences.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <sstream>

#include "SafeFiles.h"
#include "TQxPropFile.h"

namespace qx {

std::string TQxPreferences::Path() {
  return (std::filesystem::path(TQxPropFile::Folder()) / kFileName).string();
}

TQxPreferences TQxPreferences::Load(const std::string& path, std::string* why) {
  TQxPreferences p;
  std::string text;
  if (std::error_code ec; !std::filesystem::exists(path, ec)) return p;
  if (std::string error = ReadFileLimited(path, kMaxBytes, text); !error.empty()) {
    if (why) *why = "The preferences in " + path + " were not read (" + error + "); the defaults hold.";
    return p;
  }
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // getline takes off only the LF; a CR left behind would make "1\r" match neither "0" nor "1".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Only the first '=' splits the line, so a value may hold more: "PluginFolder=/a=b" gives
    // "/a=b".
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "EffectsInOwnProcess" && (value == "0" || value == "1")) {
      p.EffectsInOwnProcess = value == "1";
    } else if (key == "WindowPlace") {
      p.WindowPlace = value;
    } else if (key == "PlayDevice" || key == "RecordDevice") {
      (key == "PlayDevice" ? p.PlayDeviceName : p.RecDeviceName) = value;
    } else if (key == "PluginFolder" && !value.empty()) {
      if (p.PluginFolders.size() < kFolderCount) p.PluginFolders.push_back(value);
    } else if ((key == "RecentAudio" || key == "RecentEffect") && !value.empty()) {
      auto& list = key == "RecentAudio" ? p.RecentAudioFiles : p.RecentEffects;
      // Appending keeps the file's order, newest first, so the entries beyond the limit are the
      // oldest.
      if (list.size() < kRecentCount) list.push_back(value);
    }
  }
  return p;
}

std::string TQxPreferences::Update(const std::string& path, const std::function<void(TQxPreferences&)>& change) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  // The lock is a file of its own: the preferences file itself is replaced by each update.
  const int lock = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock >= 0) {
    // flock blocks until the lock is free; a signal can interrupt the wait, which then starts
    // again.
    while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  // Loaded only after the wait for the lock, so that it sees what the previous holder saved.
  TQxPreferences prefs = Load(path);
  change(prefs);
  std::string why = prefs.Save(path);
  if (lock >= 0) ::close(lock);  // and with it the lock
  return why;
}

void TQxPreferences::Remember(std::vector<std::string>& list, const std::string& path) {
  if (path.empty() || path.find_first_of("\r\n") != std::string::npos) return;
  // Erasing before inserting moves a known path instead of doubling it: b into {a, b, c} gives {b,
  // a, c}.
  list.erase(std::remove(list.begin(), list.end(), path), list.end());
  list.insert(list.begin(), path);
  if (list.size() > kRecentCount) list.resize(kRecentCount);
}

std::string TQxPreferences::Save(const std::string& path) const {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::string text = std::string("EffectsInOwnProcess=") + (EffectsInOwnProcess ? "1" : "0") + "\n";
  for (const auto& f : RecentAudioFiles) text += "RecentAudio=" + f + "\n";
  for (const auto& f : RecentEffects) text += "RecentEffect=" + f + "\n";
  for (const auto& [key, name] : {std::pair{"PlayDevice", &PlayDeviceName}, std::pair{"RecordDevice", &RecDeviceName},
                                  std::pair{"WindowPlace", &WindowPlace}}) {
    // A line break inside a name would make Load read the rest as a line of its own, so such a
    // name is left out.
    if (!name->empty() && name->find('\n') == std::string::npos) text += std::string(key) + "=" + *name + "\n";
  }
  for (const auto& f : PluginFolders) {
    if (f.find('\n') == std::string::npos) text += "PluginFolder=" + f + "\n";
  }
  return ReplaceFile(path, text);
}

}  // namespace qx
