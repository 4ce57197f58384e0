#include "FakePointer.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

TFakePointer::TFakePointer() : FDisplay(XOpenDisplay(nullptr)) {}

TFakePointer::~TFakePointer() {
  if (FDisplay) XCloseDisplay(static_cast<Display*>(FDisplay));
}

void TFakePointer::MoveTo(int x, int y) {
  XTestFakeMotionEvent(static_cast<Display*>(FDisplay), -1, x, y, CurrentTime);
  XFlush(static_cast<Display*>(FDisplay));
}

void TFakePointer::Button(bool down) {
  XTestFakeButtonEvent(static_cast<Display*>(FDisplay), 1, down ? True : False, CurrentTime);
  XFlush(static_cast<Display*>(FDisplay));
}
