#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace qx {

// Xlib's default answer to an X error ends the process. The windows a plug-in's editor lives
// in belong to the program and the plug-in, and either may go first (the person closes the
// editor, the program ends): an error about a window that is gone is told on standard error
// and survived. Called once at the start of a process that hosts editors, before any plug-in
// opens a display.
void SurviveXErrors();

// Keyboard focus for an editor embedded in `window` (its plug-in draws in a child window, often
// of another X client): the window manager gives the focus to the top-level window, so the
// plug-in's own text boxes and sliders would hear no keys once the pointer leaves them. A click
// in the editor gives the focus to the plug-in's window under the pointer, as a click in a
// window of its own would; a click elsewhere takes it back as usual. Watches the pointer from a
// thread of its own, with a display connection of its own, while it lives.
class TEditorKeyboardFocus {
 public:
  explicit TEditorKeyboardFocus(uintptr_t window);
  ~TEditorKeyboardFocus();
  TEditorKeyboardFocus(const TEditorKeyboardFocus&) = delete;
  TEditorKeyboardFocus& operator=(const TEditorKeyboardFocus&) = delete;
  // Clicks that gave the plug-in's window the focus.
  int Focused() const { return FFocused.load(); }

 private:
  void Watch(uintptr_t window);
  std::atomic<bool> FStop{false};
  std::atomic<int> FFocused{0};
  std::thread FThread;
};

}  // namespace qx
