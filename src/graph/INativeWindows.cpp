/*
 * Holds one process-wide factory pointer, null until set, replaced by each later call.
 */
#include "INativeWindows.h"

namespace qx {

namespace {
INativeWindowFactory* gFactory = nullptr;
}  // namespace

void SetNativeWindowFactory(INativeWindowFactory* factory) { gFactory = factory; }
INativeWindowFactory* NativeWindowFactory() { return gFactory; }

}  // namespace qx
