#pragma once

#include <atomic>
#include <cstdint>

#include "TSLClockGenerator.h"

namespace qx {

// Xlib's default answer to an X error ends the process. The windows a plug-in's editor lives
// in belong to the program and the plug-in, and either may go first (the person closes the
// editor, the program ends): an error about a window that is gone is told on standard error
// and survived. Called once at the start of a process that hosts editors, before any plug-in
// opens a display.
void SurviveXErrors();

// The size of X11 window `window` (an editor a plug-in made without telling its size); false
// when the window is not there.
bool X11WindowSize(uintptr_t window, int& width, int& height);
// Resizes X11 window `window` (a plug-in's editor inside our window, following it); false when
// the window is not there.
bool X11ResizeWindow(uintptr_t window, int width, int height);

// Keyboard focus for an editor embedded in `window` (its plug-in draws in a child window, often
// of another X client): the window manager gives the focus to the top-level window, so the
// plug-in's own text boxes and sliders would hear no keys once the pointer leaves them. A click
// in the editor gives the focus to the plug-in's window under the pointer, as a click in a
// window of its own would; a click elsewhere takes it back as usual. [ui-thread] While it lives
// it looks at the pointer about 30 times a second, on the UI thread, through a display
// connection of its own.
class TEditorKeyboardFocus {
 public:
  explicit TEditorKeyboardFocus(uintptr_t window);
  ~TEditorKeyboardFocus();
  TEditorKeyboardFocus(const TEditorKeyboardFocus&) = delete;
  TEditorKeyboardFocus& operator=(const TEditorKeyboardFocus&) = delete;

 private:
  void Look();
  uintptr_t FWindow;
  void* FDisplay = nullptr;  // opened with the first look
  bool FWasDown = true;      // a button held as the editor opens is not a click in it
  std::atomic<bool> FLookPending{false};
  TSLClockGenerator FClock;
};

}  // namespace qx
