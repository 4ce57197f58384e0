#pragma once

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>

namespace qx {

// `s` in lower case (ASCII letters; names and extensions are compared this way).
inline std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The extension of `path`, lower case (".fxp").
inline std::string LowerExtension(const std::string& path) {
  return Lower(std::filesystem::path(path).extension().string());
}

}  // namespace qx
