#pragma once

#include <cstring>
#include <string>

namespace qx {

// The text in a fixed-size field of a plug-in's record: up to its terminating zero, and never
// past `max` characters (a plug-in may fill the field without one).
inline std::string CopyText(const char* s, size_t max) { return std::string(s, strnlen(s, max)); }

}  // namespace qx
