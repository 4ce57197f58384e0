#pragma once

#include <QString>
#include <array>

namespace qx {

// The six looks of the program, in the order of the style list; index 0 is the default.
// Each is one Qt style sheet built from a small palette, so every control reads well in all.
struct TQxStyle {
  const char* name;
  const char* window;   // background of windows and panels
  const char* text;     // ordinary text
  const char* button;   // button face
  const char* hover;    // button face under the mouse
  const char* accent;   // slider handles, selections, focus
  const char* border;
  const char* input;    // lists, edits, slider grooves
};

inline constexpr std::array<TQxStyle, 6> kStyles{{
    {"Default", "#ececec", "#1a1a1a", "#fafafa", "#dde8f5", "#2d6fc4", "#9a9a9a", "#ffffff"},
    {"LightGray", "#d4d4d4", "#111111", "#e6e6e6", "#f4f4f4", "#5a5a5a", "#808080", "#efefef"},
    {"CopperDark", "#2b1d16", "#f1dccb", "#4a3125", "#5e3f30", "#d98a4a", "#7a5340", "#1f1510"},
    {"NightDark", "#15171c", "#d7dbe3", "#262a33", "#323844", "#4f8cff", "#3d4350", "#0e1014"},
    {"Turcquoise", "#0f3b3f", "#e8fbfb", "#16585d", "#1e7077", "#3fe0d0", "#2e8a90", "#0a2c2f"},
    {"Coral", "#fbe9e4", "#3a1c14", "#ffd7cb", "#ffc3b1", "#e8553f", "#d99a88", "#fff6f3"},
}};

int StyleIndex(const QString& name);  // -1 when unknown
QString StyleSheet(int index);       // the default's for an index out of range

}  // namespace qx
