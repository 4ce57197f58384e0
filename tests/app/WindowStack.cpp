/*
 * Reads the window manager's stacking list from a root window property over a short-lived X
 * connection of its own; a failed connection or read gives an empty list.
 */
#include "WindowStack.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace qx::testing {

std::vector<unsigned long> StackingOrder() {
  std::vector<unsigned long> order;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return order;
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom list = XInternAtom(d, "_NET_CLIENT_LIST_STACKING", False);
  // The length counts 32-bit units, so at most 1024 ids are read.
  if (XGetWindowProperty(d, DefaultRootWindow(d), list, 0, 1024, False, XA_WINDOW, &type, &format, &n, &after, &data) == Success &&
      data && format == 32) {
    const auto* w = reinterpret_cast<const unsigned long*>(data);  // format 32 comes as longs
    // n counts items, not bytes; the ids are copied before XFree releases them.
    order.assign(w, w + n);
  }
  if (data) XFree(data);
  XCloseDisplay(d);
  return order;
}

}  // namespace qx::testing
