/*
 * Holds the installed window factory, which it does not own, and destroys windows.
 */
#include "INativeWindows.h"

#include "MainThreadExecute.h"

namespace qx {

namespace {
INativeWindowFactory* gFactory = nullptr;
}  // namespace

void SetNativeWindowFactory(INativeWindowFactory* factory) { gFactory = factory; }
INativeWindowFactory* NativeWindowFactory() { return gFactory; }

void ReleaseWindow(std::unique_ptr<INativeWindow>& window, bool fromItsCloseEvent) {
  if (!window) return;
  if (fromItsCloseEvent) {
    // Empties the caller's pointer at once; the window lives on until the queued lambda is
    // destroyed.
    auto later = std::shared_ptr<INativeWindow>(std::move(window));
    MainThreadExecute(nullptr, true, [later] {});
  } else {
    window.reset();
  }
}

}  // namespace qx
