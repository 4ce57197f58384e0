// The entry of the Qt test programs: a private X server, then the program's own Qt set-up
// (xcb platform, UI-thread waker, plug-in windows), then the tests.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdio>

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
  qputenv("QT_QPA_PLATFORM", "xcb");
  QApplication app(argc, argv);
  qx::TQtMainThreadWaker waker;
  qx::TQtNativeWindowFactory windows;
  return RUN_ALL_TESTS();
}
