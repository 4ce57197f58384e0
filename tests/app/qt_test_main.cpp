// The entry of the Qt test programs: a private X server, then the program's own Qt set-up
// (xcb platform, UI-thread waker, plug-in windows), then the tests.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "TQtMainThreadWaker.h"
#include "TQtNativeWindows.h"
#include "XlibWindows.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  qx::testing::Xvfb server;
  if (!server.Ok()) {
    std::fprintf(stderr, "Xvfb could not be started\n");
    return 1;
  }
  // QXTEST_WINDOW_MANAGER=openbox: the tests run under that window manager, which frames,
  // places and stacks windows as a person's desktop does.
  std::unique_ptr<qx::testing::WindowManager> manager;
  if (const char* wm = std::getenv("QXTEST_WINDOW_MANAGER"); wm && *wm) {
    manager = std::make_unique<qx::testing::WindowManager>(wm);
    if (!manager->Ok()) {
      std::fprintf(stderr, "the window manager %s could not be started\n", wm);
      return 1;
    }
  }
  qputenv("QT_QPA_PLATFORM", "xcb");
  QApplication app(argc, argv);
  qx::TQtMainThreadWaker waker;
  qx::TQtNativeWindowFactory windows;
  return RUN_ALL_TESTS();
}
