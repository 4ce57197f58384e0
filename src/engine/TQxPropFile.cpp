/*
 * Reads, checks and writes the fixed-length settings file, held in memory as a vector of text
 * lines. Load takes a file only as a whole: one bad line rejects it, and the vector is filled from
 * Defaults instead. Save writes the lines as given, so callers must keep to the rules Load checks.
 */
#include "TQxPropFile.h"

#include <cstdlib>
#include <filesystem>

#include "SafeFiles.h"

namespace qx {

namespace fs = std::filesystem;

std::string TQxPropFile::Folder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  fs::path base;
  // A variable that is set but empty counts as unset. Without HOME the folder is relative to the
  // working directory.
  if (config && *config) {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    base = fs::path(home ? home : ".") / ".config";
  }
  return (base / "QxRegistration").string();
}

std::string TQxPropFile::Path() { return (fs::path(Folder()) / kFileName).string(); }

std::vector<std::string> TQxPropFile::Defaults() {
  std::vector<std::string> lines(kLines, "0");
  lines[0] = kHeader;
  lines[kSampleRate] = lines[kBits] = lines[kBuffer] = "1";
  lines[kPlayVolume] = lines[kRecVolume] = "2000";
  return lines;
}

bool TQxPropFile::IsInteger(const std::string& text) {
  // The sign is skipped only when something follows it, so a lone "-" fails the digit test below.
  size_t i = text.size() > 1 && text[0] == '-' ? 1 : 0;
  if (i == text.size()) return false;
  if (text[i] == '0') return i + 1 == text.size() && i == 0;  // "0", but not "-0" or "07"
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return text.size() <= 11;
}

bool TQxPropFile::Load(const std::string& path, std::vector<std::string>& lines) {
  lines.clear();
  std::error_code ec;
  if (fs::exists(path, ec)) {
    // Thirty short lines: anything much larger (or not a file) is no settings file.
    std::string all;
    if (!ReadFileLimited(path, 4096, all).empty()) all.clear();
    // CR, LF or CR LF end a line; the last line may lack its ending.
    std::string current;
    bool pending = false;
    for (size_t i = 0; i < all.size(); ++i) {
      const char c = all[i];
      if (c == '\r' || c == '\n') {
        lines.push_back(current);
        current.clear();
        pending = false;
        // Skips the LF of a CR LF pair, which would otherwise count as an extra empty line.
        if (c == '\r' && i + 1 < all.size() && all[i + 1] == '\n') ++i;
      } else {
        current += c;
        pending = true;
      }
    }
    // Text after the last ending is still a line; a file that ends with its line ending gains no
    // empty one here.
    if (pending) lines.push_back(current);
    bool valid = lines.size() == kLines && lines[0] == kHeader;
    for (size_t i = 1; valid && i < lines.size(); ++i) valid = IsInteger(lines[i]);
    if (valid) return true;
    fs::remove(path, ec);
  }
  lines = Defaults();
  return false;
}

bool TQxPropFile::Save(const std::string& path, const std::vector<std::string>& lines) {
  std::error_code ec;
  // The folder is not created here, unlike in the preferences' Save.
  if (!fs::is_directory(fs::path(path).parent_path(), ec)) return false;
  std::string text;
  for (const auto& line : lines) text += line + "\r\n";
  return ReplaceFile(path, text).empty();
}

}  // namespace qx
