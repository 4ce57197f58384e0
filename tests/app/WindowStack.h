#pragma once
// What the window manager says of the windows on $DISPLAY, read with Xlib in a file of its own
// (Xlib's macros clash with Qt's and gtest's names).
#include <vector>

namespace qx::testing {

// The window manager's stacking order of its windows (X ids), bottom first; empty without one.
std::vector<unsigned long> StackingOrder();

}  // namespace qx::testing
