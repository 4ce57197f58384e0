/*
 * Sends input and close requests to the X server over a private connection, opened in the
 * constructor and used by the other methods, so Open() must be true before they are called.
 * Senders flush Xlib's buffer but do not wait for the target to react.
 */
#include "FakePointer.h"

#include <cstring>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

TFakePointer::TFakePointer() : FDisplay(XOpenDisplay(nullptr)) {}

TFakePointer::~TFakePointer() {
  if (FDisplay) XCloseDisplay(static_cast<Display*>(FDisplay));
}

void TFakePointer::MoveTo(int x, int y) {
  // Screen -1 means the one the pointer is on.
  XTestFakeMotionEvent(static_cast<Display*>(FDisplay), -1, x, y, CurrentTime);
  XFlush(static_cast<Display*>(FDisplay));
}

void TFakePointer::CloseAsWindowManager(unsigned long window) {
  auto* display = static_cast<Display*>(FDisplay);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers to the client that created the window.
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
}

unsigned long TFakePointer::FindTopLevel(const char* title) {
  auto* display = static_cast<Display*>(FDisplay);
  Window root, parent, *children = nullptr;
  unsigned n = 0;
  unsigned long found = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &n)) return 0;
  // Children come bottom-most first, so of several matches the lowest in the stack wins.
  for (unsigned i = 0; i < n && !found; ++i) {
    char* name = nullptr;
    XWindowAttributes a;
    if (XFetchName(display, children[i], &name) && name) {
      if (std::strstr(name, title) && XGetWindowAttributes(display, children[i], &a) && a.map_state == IsViewable) {
        found = children[i];
      }
      XFree(name);
    }
  }
  if (children) XFree(children);
  return found;
}

void TFakePointer::Type(const char* name) {
  auto* display = static_cast<Display*>(FDisplay);
  // A keycode carries no Shift: "A" and "a" give the same key, typed unshifted.
  const KeyCode code = XKeysymToKeycode(display, XStringToKeysym(name));
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, False, CurrentTime);
  XFlush(display);
}

void TFakePointer::Button(bool down) {
  XTestFakeButtonEvent(static_cast<Display*>(FDisplay), 1, down ? True : False, CurrentTime);
  XFlush(static_cast<Display*>(FDisplay));
}
