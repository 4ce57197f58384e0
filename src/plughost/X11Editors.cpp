#include "X11Editors.h"

#include <X11/Xlib.h>

#include <cstdio>

#include "MainThreadExecute.h"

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

TEditorKeyboardFocus::TEditorKeyboardFocus(uintptr_t window) : FWindow(window) {
  FClock.SetPeriod(30 * 10000);
  // Ticks come on the clock's thread; the look belongs on the UI thread (one pending at a time).
  FClock.OnTick = [this](uint64_t) {
    if (FLookPending.exchange(true)) return;
    MainThreadExecute(this, true, [this] {
      FLookPending = false;
      Look();
    });
  };
  FClock.Start();
}

TEditorKeyboardFocus::~TEditorKeyboardFocus() {
  FClock.Stop();
  MainThreadCancel(this);
  if (FDisplay) XCloseDisplay(static_cast<Display*>(FDisplay));
}

void TEditorKeyboardFocus::Look() {
  if (!FDisplay) FDisplay = XOpenDisplay(nullptr);
  auto* d = static_cast<Display*>(FDisplay);
  if (!d) return FClock.Stop();
  Window root = 0, child = 0;
  int rx = 0, ry = 0, x = 0, y = 0;
  unsigned mask = 0;
  // False: the pointer is on another screen; a window that is gone makes an error, survived.
  if (!XQueryPointer(d, static_cast<Window>(FWindow), &root, &child, &rx, &ry, &x, &y, &mask)) return;
  const bool down = (mask & (Button1Mask | Button2Mask | Button3Mask)) != 0;
  if (down && !FWasDown && child != 0) {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    if (!Within(d, focus, child)) XSetInputFocus(d, child, RevertToParent, CurrentTime);
    XSync(d, False);
  }
  FWasDown = down;
}

bool X11WindowSize(uintptr_t window, int& width, int& height) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  Window root;
  int x, y;
  unsigned w = 0, h = 0, border, depth;
  const bool ok = window && XGetGeometry(d, static_cast<Window>(window), &root, &x, &y, &w, &h, &border, &depth);
  XCloseDisplay(d);
  if (!ok) return false;
  width = static_cast<int>(w);
  height = static_cast<int>(h);
  return true;
}

bool X11ResizeWindow(uintptr_t window, int width, int height) {
  Display* d = window && width > 0 && height > 0 ? XOpenDisplay(nullptr) : nullptr;
  if (!d) return false;
  XResizeWindow(d, static_cast<Window>(window), static_cast<unsigned>(width), static_cast<unsigned>(height));
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

}  // namespace qx
