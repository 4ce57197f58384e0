#include "XErrors.h"

#include <X11/Xlib.h>

#include <cstdio>

namespace qx::effectproc {

namespace {

int SurviveXError(Display* display, XErrorEvent* error) {
  char text[256] = {};
  XGetErrorText(display, error->error_code, text, sizeof text);
  std::fprintf(stderr, "quillmox-effect: X error survived: %s (request %d)\n", text,
               static_cast<int>(error->request_code));
  return 0;
}

}  // namespace

void SurviveXErrors() { XSetErrorHandler(SurviveXError); }

}  // namespace qx::effectproc
