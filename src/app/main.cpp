// quillmox: try audio effect plug-ins on your own audio files, and record what you hear.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "IQxDialogs.h"
#include "TSLRealtime.h"
#include "TQxAudioKinds.h"
#include "X11Editors.h"
#include "TFormMain.h"
#include "TQtMainThreadWaker.h"
#include "TQtNativeWindows.h"

namespace {

std::string Usage() {
  return "usage: quillmox [--no-realtime] [FILE]\n"
         "       quillmox --help | --version\n"
         "\n"
         "Opens the Quillmox window; FILE is opened as the Open button would: an audio file (" +
         qx::AudioExtensionList() +
         ") or a plug-in.\n"
         "Needs an X11 display (plug-in editors are X11 windows; on Wayland desktops this runs\n"
         "through XWayland) and a PulseAudio-compatible sound server.\n"
         "The threads that carry audio (and the effect process's) ask for real-time scheduling,\n"
         "directly where the system allows it, else through RealtimeKit; --no-realtime leaves\n"
         "them with ordinary scheduling. The About box says what they got.\n"
         "\nAudio threads here: " + qx::TSLRealtime::Describe() + ".\n";
}

}  // namespace

int main(int argc, char** argv) {
  QString file;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
      std::printf("%s", Usage().c_str());
      return 0;
    }
    if (!std::strcmp(argv[i], "--version")) {
      std::printf("quillmox 1.1.0\n");
      return 0;
    }
    if (!std::strcmp(argv[i], "--no-realtime")) {
      qx::TSLRealtime::SetAllowed(false);
      continue;
    }
    if (argv[i][0] == '-' && argv[i][1] != 0) {
      std::fprintf(stderr, "quillmox: unknown option %s (see --help)\n", argv[i]);
      return 2;
    }
    file = QString::fromLocal8Bit(argv[i]);
  }
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "quillmox: no X11 display (DISPLAY is not set); the program needs one.\n");
    return 1;
  }
  // Plug-in editors are X11 windows: the program always runs on Qt's xcb platform.
  qputenv("QT_QPA_PLATFORM", "xcb");
  qx::SurviveXErrors();  // plug-ins' editors in this process, as in an effect process
  QApplication app(argc, argv);
  QApplication::setApplicationName("Quillmox");
  qx::TQtMainThreadWaker waker;
  qx::TQtNativeWindowFactory windows;
  // The questions go through the main window's own message dialog once it exists.
  qx::TFormDlg questions;
  qx::TQtDialogs dialogs(questions);
  qx::TFormMain form(dialogs);
  windows.SetAnchor(&form);
  // SIGTERM and SIGHUP (a logout, a system shutdown) end the program as Escape does: a
  // running recording is completed first. The handler only writes to a pipe the UI reads.
  static int signalPipe[2] = {-1, -1};
  if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    struct sigaction sa {};
    sa.sa_handler = [](int sig) {
      const char c = static_cast<char>(sig);
      [[maybe_unused]] const ssize_t n = write(signalPipe[1], &c, 1);
    };
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    // Past a file size limit a recording's write fails and is reported, the file completed.
    signal(SIGXFSZ, SIG_IGN);
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &form);
    QObject::connect(notifier, &QSocketNotifier::activated, &form, [&form] {
      char c;
      [[maybe_unused]] const ssize_t n = read(signalPipe[0], &c, 1);
      form.Handle([&form] { form.Session.EndAtOnce(); });
    });
  }
  form.show();
  form.FormShow();
  if (!file.isEmpty()) {
    // Opened once start-up is over, as if chosen with the Open button.
    auto* wait = new QTimer(&form);
    QObject::connect(wait, &QTimer::timeout, &form, [&form, wait, file] {
      if (form.TimerMess->isActive() || form.Session.DialogOpen) return;
      wait->stop();
      form.Handle([&] { form.OpenDropped(file); });
    });
    wait->start(100);
  }
  return app.exec();
}
