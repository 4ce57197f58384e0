#include "X11Editors.h"

#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>

namespace qx {

namespace {

int SurviveXError(Display* display, XErrorEvent* error) {
  char text[256] = {};
  XGetErrorText(display, error->error_code, text, sizeof text);
  std::fprintf(stderr, "X error survived: %s (request %d)\n", text, static_cast<int>(error->request_code));
  return 0;
}

// `window` is `ancestor` or lies inside it.
bool Within(Display* d, Window window, Window ancestor) {
  for (int depth = 0; window != 0 && depth < 32; ++depth) {
    if (window == ancestor) return true;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, window, &root, &parent, &children, &count)) return false;
    if (children) XFree(children);
    if (parent == root) return false;
    window = parent;
  }
  return false;
}

}  // namespace

void SurviveXErrors() { XSetErrorHandler(SurviveXError); }

TEditorKeyboardFocus::TEditorKeyboardFocus(uintptr_t window) : FThread([this, window] { Watch(window); }) {}

TEditorKeyboardFocus::~TEditorKeyboardFocus() {
  FStop = true;
  FThread.join();
}

void TEditorKeyboardFocus::Watch(uintptr_t handle) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  const auto window = static_cast<Window>(handle);
  bool wasDown = true;  // a button held as the editor opens is not a click in it
  while (!FStop.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    Window root = 0, child = 0;
    int rx = 0, ry = 0, x = 0, y = 0;
    unsigned mask = 0;
    // False: the pointer is on another screen; a window that is gone makes an error, survived.
    if (!XQueryPointer(d, window, &root, &child, &rx, &ry, &x, &y, &mask)) continue;
    const bool down = (mask & (Button1Mask | Button2Mask | Button3Mask)) != 0;
    if (down && !wasDown && child != 0) {
      Window focus = 0;
      int revert = 0;
      XGetInputFocus(d, &focus, &revert);
      if (!Within(d, focus, child)) {
        XSetInputFocus(d, child, RevertToParent, CurrentTime);
        ++FFocused;
      }
      XSync(d, False);
    }
    wasDown = down;
  }
  XCloseDisplay(d);
}

}  // namespace qx
