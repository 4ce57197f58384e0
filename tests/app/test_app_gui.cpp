// The desktop program's Qt adapters under Xvfb on the xcb platform: MainThreadExecute through
// the Qt event loop, and the effect hosts' editors in Qt windows with real Qt events.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QWheelEvent>
#include <chrono>
#include <dlfcn.h>
#include <thread>

#include "../plugins/QxTest3State.h"
#include "../plugins/QxTestState.h"
#include "TALVST3Editor.h"
#include "TALVST3Host.h"
#include "TALVSTHost.h"
#include "TQtMainThreadWaker.h"
#include "TQtNativeWindows.h"

// The private X server last: Xlib's macros must not reach the headers above, nor the code
// below.
#include "XlibWindows.h"
#undef KeyPress
#undef KeyRelease
#undef None

using namespace qx;
using namespace std::chrono_literals;

namespace {

std::string Plugin(const std::string& name) { return std::string(QX_PLUGIN_DIR) + "/" + name + ".so"; }

template <class Pred>
bool PumpUntil(Pred done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(2ms);
  }
  return done();
}

TQtNativeWindow* OnlyPluginWindow() {
  TQtNativeWindow* found = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* n = dynamic_cast<TQtNativeWindow*>(w); n && n->isVisible()) found = n;
  }
  return found;
}

// A test effect's module, kept resident so that its record outlives the host's unloads.
struct Module {
  void* handle;
  explicit Module(const std::string& path) : handle(dlopen(path.c_str(), RTLD_NOW)) {}
  ~Module() { dlclose(handle); }
  template <class T>
  const T& State(const char* fn) const {
    return *reinterpret_cast<const T* (*)()>(dlsym(handle, fn))();
  }
};

}  // namespace

TEST(QtAdapters, MainThreadExecuteRunsInTheQtLoopInOrder) {
  std::vector<int> ran;
  std::thread other([&] {
    for (int i = 0; i < 50; ++i) MainThreadExecute(nullptr, true, [&ran, i] { ran.push_back(i); });
  });
  other.join();
  ASSERT_TRUE(PumpUntil([&] { return ran.size() == 50; }, 2s));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(ran[static_cast<size_t>(i)], i);
}

TEST(QtAdapters, Vst3EditorInAQtWindowWithRunLoopKeysWheelAndClose) {
  Module module(Plugin("qx3split"));
  const auto& state = module.State<QxTest3State>("qxtest3_state");
  TALVST3Host host;
  host.SetFileName(Plugin("qx3split"));
  ASSERT_TRUE(host.Editor().Show());
  TQtNativeWindow* window = OnlyPluginWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->windowTitle(), "QxTest3 Gain");
  EXPECT_EQ(window->size(), QSize(320, 200));
  EXPECT_NE(window->Handle(), 0u);

  // The view's run-loop timer fires through the Qt loop and its resize request is obeyed.
  ASSERT_TRUE(PumpUntil([&] { return state.timer_ticks >= 3; }, 5s));
  EXPECT_EQ(window->size(), QSize(400, 300));

  QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::ShiftModifier, "A");
  QApplication::sendEvent(window, &press);
  EXPECT_EQ(state.last_key_code, 145);
  EXPECT_EQ(state.last_key_mods, 1);
  QKeyEvent f5(QEvent::KeyPress, Qt::Key_F5, Qt::NoModifier);
  QApplication::sendEvent(window, &f5);
  EXPECT_EQ(state.last_key_code, 44);
  QWheelEvent wheel(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, 120), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(window, &wheel);
  EXPECT_FLOAT_EQ(state.last_wheel, 0.24f);

  // The user closes the window: the view is released from it, the window goes.
  window->close();
  EXPECT_FALSE(host.Editor().Visible());
  EXPECT_NE(std::string(state.calls).rfind("removed;"), std::string::npos);
  PumpUntil([] { return OnlyPluginWindow() == nullptr; }, 1s);
  EXPECT_EQ(OnlyPluginWindow(), nullptr);
  host.SetFileName("");
}

TEST(QtAdapters, Vst2EditorInAQtToolWindowGetsIdle) {
  Module module(Plugin("qxgain"));
  const auto& state = module.State<QxTestState>("qxtest_state");
  TALVSTHost host;
  host.SetFileName(Plugin("qxgain"));
  ASSERT_TRUE(host.Open());
  ASSERT_TRUE(host.Editor().Show());
  TQtNativeWindow* window = OnlyPluginWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->windowFlags().testFlag(Qt::Tool));
  const int idles = state.edit_idles;
  EXPECT_TRUE(PumpUntil([&] { return state.edit_idles >= idles + 3; }, 3s));
  window->close();
  EXPECT_FALSE(host.Editor().Visible());
  PumpUntil([] { return OnlyPluginWindow() == nullptr; }, 1s);
  host.SetFileName("");
}

TEST(QtAdapters, FileFiltersBecomeQtFilters) {
  EXPECT_EQ(QtFileFilter("Presets (*.fxp)|*.fxp|Banks (*.fxb)|*.fxb|"), "Presets (*.fxp);;Banks (*.fxb)");
  EXPECT_EQ(QtFileFilter(""), "");
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  qx::testing::Xvfb server;
  if (!server.Ok()) {
    std::fprintf(stderr, "Xvfb could not be started\n");
    return 1;
  }
  qputenv("QT_QPA_PLATFORM", "xcb");
  QApplication app(argc, argv);
  TQtMainThreadWaker waker;
  TQtNativeWindowFactory windows;
  return RUN_ALL_TESTS();
}
