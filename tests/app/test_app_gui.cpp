// The desktop program's Qt adapters under Xvfb on the xcb platform: MainThreadExecute through
// the Qt event loop, and the effect hosts' editors in Qt windows with real Qt events.
#include <gtest/gtest.h>

#include <optional>

#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QToolButton>
#include <QMouseEvent>
#include <QPushButton>
#include <QSlider>
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>
#include <QScreen>
#include <QWindow>
#include <set>
#include <QKeyEvent>
#include <QWheelEvent>
#include <chrono>
#include <dlfcn.h>
#include <thread>

#include "../plugins/QxTest3State.h"
#include "../plugins/QxTestState.h"
#include "TALCLAPHost.h"
#include "TALVST3Editor.h"
#include "TALVST3Host.h"
#include "TALVSTHost.h"
#include "MainThreadExecute.h"
#include "IQxDialogs.h"
#include "TFormDlg.h"
#include "TestHelpers.h"
#include "TILLed.h"
#include "TQxStyles.h"
#include "TQtNativeWindows.h"
#include "WindowStack.h"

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

// Events for a moment: a window manager frames, places and stacks windows in its own time.
void Settle() { PumpUntil([] { return false; }, 300ms); }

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
  // The open dialog's stored filters: one pair as it stands, several as Qt's list.
  EXPECT_EQ(QtFilterFromStored("AudioFiles|*.wav;*.ogg;"), "AudioFiles (*.wav *.ogg)");
  EXPECT_EQ(QtFilterFromStored("AudioFiles|*.wav;*.flac;|FLAC|*.flac;"), "AudioFiles (*.wav *.flac);;FLAC (*.flac)");
}

TEST(Widgets, LedsLightAndClickGaugesShowTheirZones) {
  TILLed led(QColor(0, 255, 0));
  led.resize(16, 16);
  int clicks = 0;
  led.OnClick = [&] { ++clicks; };
  const auto centre = [&] { return led.grab().toImage().pixelColor(8, 8); };
  const QColor dark = centre();
  led.SetActive(true);
  const QColor lit = centre();
  EXPECT_GT(lit.green(), dark.green() + 60);
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(8, 8), QPointF(8, 8), Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(&led, &release);
  EXPECT_EQ(clicks, 1);

  TILProgressBar gauge;
  gauge.resize(120, 10);
  gauge.SetRange(0, 100);
  gauge.SetPosition(100);
  QImage full = gauge.grab().toImage();
  struct Zone {
    int x;
    QColor want;
  };
  for (const Zone z : {Zone{10, QColor(0, 200, 60)}, Zone{59, QColor(0, 200, 60)}, Zone{61, QColor(240, 210, 0)},
                       Zone{89, QColor(240, 210, 0)}, Zone{91, QColor(230, 30, 30)}, Zone{118, QColor(230, 30, 30)}}) {
    EXPECT_EQ(full.pixelColor(z.x, 5), z.want) << z.x;
  }
  gauge.SetPosition(50);
  QImage half = gauge.grab().toImage();
  EXPECT_EQ(half.pixelColor(10, 5), QColor(0, 200, 60));
  EXPECT_LT(half.pixelColor(100, 5).red(), 100) << "beyond the position the zone is dimmed";
  gauge.SetPosition(500);
  EXPECT_EQ(gauge.Position(), 100);
}

TEST(Widgets, SixStylesEachGiveADistinctReadableLook) {
  ASSERT_EQ(kStyles.size(), 6u);
  const char* names[] = {"Default", "LightGray", "CopperDark", "NightDark", "Turcquoise", "Coral"};
  std::set<QRgb> backgrounds;
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(StyleIndex(names[i]), i);
    QWidget w;
    auto* layout = new QVBoxLayout(&w);
    auto* button = new QPushButton("Play", &w);
    layout->addWidget(button);
    layout->addWidget(new QComboBox(&w));
    layout->addWidget(new QSlider(Qt::Horizontal, &w));
    w.setStyleSheet(StyleSheet(i));
    w.resize(200, 120);
    const QImage img = w.grab().toImage();
    const QColor bg = img.pixelColor(1, 1);
    EXPECT_EQ(bg, QColor(kStyles[static_cast<size_t>(i)].window)) << names[i];
    backgrounds.insert(bg.rgb());
    // Text and background differ clearly in lightness.
    const QColor text(kStyles[static_cast<size_t>(i)].text);
    EXPECT_GT(std::abs(text.lightness() - bg.lightness()), 120) << names[i];
    std::set<QRgb> colours;
    for (int y = 0; y < img.height(); y += 3) {
      for (int x = 0; x < img.width(); x += 3) colours.insert(img.pixel(x, y));
    }
    EXPECT_GT(colours.size(), 3u) << names[i];
  }
  EXPECT_EQ(backgrounds.size(), 6u);
  EXPECT_EQ(StyleIndex("nightdark"), -1);
  EXPECT_EQ(StyleSheet(42), StyleSheet(0));
}

TEST(Dialogs, MessageDialogTellsHowItEndedAndForgetsItsMessage) {
  TFormDlg dlg;
  EXPECT_EQ(dlg.windowTitle(), "Quillmox dialog");
  EXPECT_EQ(dlg.size(), QSize(460, 140));
  struct Case {
    std::function<void()> act;
    TFormDlg::Answer want;
  };
  const Case cases[] = {
      {[&] { dlg.SpBtnOK->click(); }, TFormDlg::Answer::OK},
      {[&] { dlg.SpBtnCancel->click(); }, TFormDlg::Answer::Cancel},
      {[&] { dlg.close(); }, TFormDlg::Answer::Closed},
  };
  for (const auto& c : cases) {
    QString seen;
    QTimer::singleShot(20, [&] {
      seen = dlg.LblMsg->text();
      c.act();
    });
    EXPECT_EQ(dlg.Ask(TFormDlg::kBusyQuestion), c.want);
    EXPECT_EQ(seen, TFormDlg::kBusyQuestion);
    EXPECT_TRUE(dlg.LblMsg->text().isEmpty());
  }
}

TEST(Dialogs, AboutBoxHidesTheWebViewAndClosesItselfWhenAsked) {
  TFormAbout about;
  EXPECT_EQ(about.windowTitle(), "About");
  EXPECT_EQ(about.size(), QSize(466, 236));  // one line taller than it was: how audio threads are scheduled
  int hidden = 0;
  bool dlgBox = false;
  about.DlgBox = &dlgBox;
  about.OnHideWeb = [&] { ++hidden; };
  about.CloseWeb = true;
  about.exec();  // returns once TimerClose closed it
  EXPECT_EQ(hidden, 1);
  EXPECT_FALSE(about.CloseWeb);
  EXPECT_FALSE(dlgBox);
  EXPECT_FALSE(about.isVisible());
  // An ordinary show waits for its OK; every line can be read whole, and none is a made-up address.
  QTimer::singleShot(30, [&] {
    EXPECT_TRUE(dlgBox);
    for (auto* label : about.findChildren<QLabel*>()) {
      EXPECT_FALSE(label->text().contains("example.")) << label->text().toStdString();
      EXPECT_LE(label->sizeHint().height(), label->height()) << label->text().toStdString();
    }
    about.findChild<QPushButton*>("SpBtnOK")->click();
  });
  about.exec();
  EXPECT_EQ(hidden, 1);
}

TEST(Dialogs, ADocumentNoProgramCanShowIsReportedAsNotOpened) {
  // A desktop that knows no program for the file's kind (its settings folders empty).
  qx::testing::TempDir dir;
  const std::string empty = dir / "xdg";
  std::filesystem::create_directories(empty);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* var : {"XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "XDG_DATA_HOME", "XDG_DATA_DIRS", "BROWSER"}) {
    const char* was = std::getenv(var);
    saved.emplace_back(var, was ? std::optional<std::string>(was) : std::nullopt);
    if (std::string(var) == "BROWSER") {
      unsetenv(var);
    } else {
      setenv(var, empty.c_str(), 1);
    }
  }
  const std::string doc = dir / "guide.pdf";
  std::ofstream(doc) << "%PDF-1.4\n";
  TFormDlg formDlg;
  TQtDialogs dialogs(formDlg);
  EXPECT_FALSE(dialogs.OpenDocument(QString::fromStdString(doc)));
  for (const auto& [var, value] : saved) value ? setenv(var.c_str(), value->c_str(), 1) : unsetenv(var.c_str());
}

TEST(Dialogs, ThePluginDialogTakesATypedBundlePathAndShowsItsButtonIcons) {
  qx::testing::TempDir dir;
  const std::string bundle = qx::testing::TestBundle(dir, "qx3split");
  const std::string module = std::string(QX_PLUGIN_DIR) + "/qxgain.so";
  TFormDlg formDlg;
  TQtDialogs dialogs(formDlg);
  // The dialog opens over the main window and inherits its style sheet.
  QWidget main;
  main.setStyleSheet(StyleSheet(0));
  main.show();
  main.activateWindow();
  QApplication::setActiveWindow(&main);
  struct Case {
    std::string typed, chosen;
  };
  for (const Case& c : {Case{bundle, bundle}, Case{bundle + "/", bundle}, Case{module, module}}) {
    SCOPED_TRACE(c.typed);
    std::vector<std::string> iconless;
    // Waits for this case's dialog (a slow build may take long to show it), then acts on it.
    auto* poll = new QTimer;
    poll->start(20);
    QObject::connect(poll, &QTimer::timeout, [&, poll] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (!dialog) return;
      poll->deleteLater();
      poll->disconnect();
      // Every tool button of the dialog (back, forward, up, new folder, views) shows an icon.
      for (auto* b : dialog->findChildren<QToolButton*>()) {
        const QImage image = b->grab().toImage();
        std::set<QRgb> colours;
        for (int y = 0; y < image.height(); ++y) {
          for (int x = 0; x < image.width(); ++x) colours.insert(image.pixel(x, y));
        }
        // A flat button with its border has some 20 colours; a drawn icon adds dozens.
        if (colours.size() < 40) iconless.push_back(b->objectName().toStdString());
      }
      auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
      ASSERT_NE(edit, nullptr);
      edit->setText(QString::fromStdString(c.typed));
      QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
      QApplication::sendEvent(edit, &press);
      // A dialog still open (it only entered the folder) is closed so that the test ends; the
      // guard forgets a dialog already gone, so a later case's dialog is never closed by it.
      QTimer::singleShot(300, [guard = QPointer<QFileDialog>(dialog)] {
        if (guard && QApplication::activeModalWidget() == guard) guard->reject();
      });
    });
    const QString chosen = dialogs.OpenPluginFile("VST Plugin|*.so;*.vst3;");
    EXPECT_EQ(chosen.toStdString(), c.chosen);
    EXPECT_TRUE(iconless.empty()) << ::testing::PrintToString(iconless);
  }
}

// A CLAP editor that can be resized gets a window the person can resize, each size through
// the plug-in's nearest; one that cannot keeps its size.
TEST(QtAdapters, AResizableClapEditorFollowsItsWindow) {
  const std::string clap = std::string(QX_PLUGIN_DIR) + "/qxtest.clap";
  for (const bool resizable : {true, false}) {
    SCOPED_TRACE(resizable ? "resizable" : "fixed");
    if (resizable) {
      setenv("QXTEST_GUI_RESIZE", "1", 1);
    } else {
      unsetenv("QXTEST_GUI_RESIZE");
    }
    TALCLAPHost host;
    host.SetPluginId("org.quillmox.test.gui");
    host.SetFileName(clap);
    ASSERT_TRUE(host.Open()) << host.LoadError();
    ASSERT_TRUE(host.Editor().Show());
    TQtNativeWindow* window = OnlyPluginWindow();
    ASSERT_NE(window, nullptr);
    Settle();
    EXPECT_EQ(window->size(), QSize(320, 120));
    EXPECT_EQ(window->minimumSize() != window->maximumSize(), resizable);
    if (resizable) {
      window->resize(150, 60);  // below the plug-in's least: it takes 200 x 100
      Settle();
      EXPECT_EQ(window->size(), QSize(200, 100));
      window->resize(500, 240);
      Settle();
      EXPECT_EQ(window->size(), QSize(500, 240));
    }
    host.Editor().Hide();
  }
  unsetenv("QXTEST_GUI_RESIZE");
}

// Run without a window manager and under openbox (QXTEST_WINDOW_MANAGER): frames are then
// real, and a window placed or kept by the wrong corner of its frame shows it.
TEST(QtAdapters, EditorWindowsOpenBesideTheMainWindowWithTheirWholeFrameOnScreen) {
  QWidget main;
  main.resize(400, 300);
  main.show();
  Settle();
  if (const char* wm = std::getenv("QXTEST_WINDOW_MANAGER"); wm && *wm) {
    ASSERT_TRUE(PumpUntil([&] { return main.frameGeometry() != main.geometry(); }, 5s)) << wm << " framed no window";
  }
  const QRect screen = main.screen()->availableGeometry();
  // The window manager's frame (none without one), read off the main window once it is framed;
  // it frames an editor alike. Windows are placed and compared by their client areas, which
  // Qt knows at once (it learns a new window's frame only later).
  const QRect outer = main.frameGeometry(), inner = main.geometry();
  const QMargins frame(inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
                       outer.bottom() - inner.bottom());
  const auto framed = [&](const QWidget& w) { return w.geometry().marginsAdded(frame); };
  struct Case {
    QPoint mainAt;
    bool right;  // else below
  };
  // Room on the right; at the right edge, so below.
  for (const Case c : {Case{{screen.left() + 10, screen.top() + 10}, true},
                       Case{{screen.right() - 450, screen.top() + 10}, false}}) {
    main.setGeometry(QRect(c.mainAt + QPoint(frame.left(), frame.top()), main.size()));
    Settle();
    TNativeWindowSpec request;
    request.centred = true;
    request.width = 200;
    request.height = 150;
    TQtNativeWindow editor(request, &main);
    editor.Show();
    Settle();
    const QRect m = framed(main), e = framed(editor);
    if (c.right) {
      EXPECT_EQ(e.topLeft(), QPoint(m.right() + 1, m.top()));
    } else {
      EXPECT_EQ(e.topLeft(), QPoint(m.left(), m.bottom() + 1));
    }
    EXPECT_FALSE(e.intersects(m)) << "beside the main window, not over it";
    EXPECT_TRUE(screen.contains(e)) << "its whole frame on the screen";
    // Not transient for the main window, which a window manager would keep under it: the
    // main window comes in front when raised.
    EXPECT_EQ(editor.windowHandle()->transientParent(), nullptr);
    main.raise();
    main.activateWindow();
    Settle();
    const auto order = qx::testing::StackingOrder();
    const auto at = [&](const QWidget& w) {
      return std::find(order.begin(), order.end(), static_cast<unsigned long>(w.winId())) - order.begin();
    };
    if (!order.empty()) {
      EXPECT_GT(at(main), at(editor)) << "the main window above the editor";
    }
  }
  // An editor opens again where the person left it (by its caption), kept on the screen with
  // its title bar; without a resize handler its size is fixed.
  {
    TQtNativeWindowFactory factory;
    factory.SetAnchor(&main);
    TNativeWindowSpec request;
    request.caption = "Kept Place";
    request.centred = true;
    for (const QPoint left : {QPoint(screen.left() + 300, screen.top() + 250), QPoint(screen.left() + 40, screen.top() - 60)}) {
      auto first = factory.CreateWindow(request);
      first->SetClientSize(200, 150);
      first->Show();
      auto* widget = dynamic_cast<QWidget*>(first.get());
      ASSERT_NE(widget, nullptr);
      EXPECT_EQ(widget->minimumSize(), widget->maximumSize()) << "fixed: nothing follows the window";
      widget->setGeometry(QRect(left, widget->size()));  // where the person dragged it
      Settle();
      const QRect placed = framed(*widget);
      first.reset();
      // Closed and shown again, five times: where it was, to the pixel, its frame on the screen.
      for (int k = 0; k < 5; ++k) {
        auto again = factory.CreateWindow(request);
        again->SetClientSize(200, 150);
        again->Show();
        Settle();
        const QRect at = framed(*dynamic_cast<QWidget*>(again.get()));
        EXPECT_EQ(at.left(), placed.left()) << k;
        EXPECT_EQ(at.top(), std::max(placed.top(), screen.top())) << k << ": the title bar stays on the screen";
      }
    }
  }
  // A child window of a plug-in's own is placed where asked, with no transient parent.
  TNativeWindowSpec child;
  child.border = TNativeWindowSpec::Border::None;
  child.parent = static_cast<uintptr_t>(main.winId());
  child.x = 5;
  child.y = 7;
  TQtNativeWindow own(child, &main);
  own.Show();
  EXPECT_EQ(own.pos(), QPoint(5, 7));
  EXPECT_EQ(own.windowHandle()->transientParent(), nullptr);
}
