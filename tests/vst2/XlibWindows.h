#pragma once
// The native-window interface over plain Xlib, for tests under Xvfb; and the Xvfb server.

#include <X11/Xlib.h>

#include <functional>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

#include "INativeWindows.h"

namespace qx::testing {

// The first window an editor made inside `ours`, and a text property of a window.
inline Window UiWindow(Display* d, Window ours) {
  Window root, parent, *children = nullptr;
  unsigned n = 0;
  Window found = 0;
  if (XQueryTree(d, ours, &root, &parent, &children, &n) && n > 0) found = children[0];
  if (children) XFree(children);
  return found;
}

inline std::string Property(Display* d, Window w, const char* name) {
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::string value;
  if (w && XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 64, False, AnyPropertyType, &type, &format, &n, &after,
                              &data) == Success && data) {
    value.assign(reinterpret_cast<const char*>(data), n);
    XFree(data);
  }
  return value;
}

// Distinct pixel values in window `w` as the server shows it (children included); 0 when it is
// not shown.
inline size_t CountColours(Display* d, Window w) {
  XSync(d, False);
  XWindowAttributes a;
  if (!w || !XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return 0;
  XImage* img = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!img) return 0;
  std::vector<unsigned long> seen;
  for (int y = 0; y < a.height; y += 2) {
    for (int x = 0; x < a.width; x += 2) {
      const unsigned long p = XGetPixel(img, x, y);
      if (std::find(seen.begin(), seen.end(), p) == seen.end()) seen.push_back(p);
    }
  }
  XDestroyImage(img);
  return seen.size();
}

class XlibWindow : public INativeWindow {
 public:
  XlibWindow(Display* d, const TNativeWindowSpec& request) : d_(d) {
    const Window parent = request.parent ? static_cast<Window>(request.parent) : DefaultRootWindow(d);
    w_ = XCreateSimpleWindow(d, parent, request.x, request.y, std::max(request.width, 1),
                             std::max(request.height, 1), 0, 0, 0xffffff);
    XStoreName(d, w_, request.caption.c_str());
    caption = request.caption;
    XSync(d, False);
  }
  ~XlibWindow() override {
    XDestroyWindow(d_, w_);
    XSync(d_, False);
  }
  uintptr_t Handle() const override { return w_; }
  void SetClientSize(int width, int height) override {
    this->width = width;
    this->height = height;
    XResizeWindow(d_, w_, std::max(width, 1), std::max(height, 1));
    XSync(d_, False);
  }
  void Show() override {
    XMapWindow(d_, w_);
    XSync(d_, False);
  }
  // Modal in the tests: WhileModal runs with the window up, then the "user" closes it.
  std::function<void()> WhileModal;
  void ShowModal() override {
    Show();
    if (WhileModal) WhileModal();
    XUnmapWindow(d_, w_);
    XSync(d_, False);
  }
  // Distinct pixel values in the window as the server shows it (children included).
  size_t DistinctColours() { return CountColours(d_, w_); }
  std::string caption;
  int width = -1, height = -1;

 private:
  Display* d_;
  Window w_;
};

class XlibWindowFactory : public INativeWindowFactory {
 public:
  XlibWindowFactory() : d_(XOpenDisplay(nullptr)) { SetNativeWindowFactory(this); }
  ~XlibWindowFactory() override {
    SetNativeWindowFactory(nullptr);
    if (d_) XCloseDisplay(d_);
  }
  bool Ok() const { return d_ != nullptr; }
  std::unique_ptr<INativeWindow> CreateWindow(const TNativeWindowSpec& request) override {
    auto w = std::make_unique<XlibWindow>(d_, request);
    w->WhileModal = WhileModal;
    last = w.get();
    ++created;
    return w;
  }
  std::vector<std::string> RunFileDialog(const TFileDialogSpec& request) override {
    lastDialog = request;
    return answer;
  }
  XlibWindow* last = nullptr;
  std::function<void()> WhileModal;  // given to each window made
  int created = 0;
  TFileDialogSpec lastDialog;
  std::vector<std::string> answer;

 private:
  Display* d_;
};

// A private X server for the tests that need real X11 windows. The server picks a free
// display itself (-displayfd) and tells its number through a pipe, so parallel test
// processes never share or race for one.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      freopen("/dev/null", "w", stdout);
      freopen("/dev/null", "w", stderr);
      const std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24",
             "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char ch;
    while (read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
    close(fds[0]);
    if (number.empty()) return;
    display_ = ":" + number;
    setenv("DISPLAY", display_.c_str(), 1);
    if (Display* d = XOpenDisplay(nullptr)) {
      XCloseDisplay(d);
      ok_ = true;
    }
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Ok() const { return ok_; }

 private:
  std::string display_;
  pid_t pid_ = -1;
  bool ok_ = false;
};

// A window manager (`program`, e.g. openbox) on $DISPLAY, started for the tests and stopped by
// its pid; Ok once it manages windows (a probe window of ours gets its frame), within 10 s: a
// manager that has only named itself on the root window may still pass over a window mapped
// then.
class WindowManager {
 public:
  explicit WindowManager(const std::string& program) {
    pid_ = fork();
    if (pid_ == 0) {
      freopen("/dev/null", "w", stdout);
      freopen("/dev/null", "w", stderr);
      execlp(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid_ < 0) return;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    const Window root = DefaultRootWindow(d);
    // Mapped again and again until the manager frames it (a window mapped before it selected
    // the root's events is never seen by it).
    for (int i = 0; i < 100 && !ok_; ++i) {
      const Window probe = XCreateSimpleWindow(d, root, 0, 0, 10, 10, 0, 0, 0);
      XMapWindow(d, probe);
      XSync(d, False);
      for (int k = 0; k < 10 && !ok_; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        Window r = 0, parent = 0, *children = nullptr;
        unsigned n = 0;
        if (XQueryTree(d, probe, &r, &parent, &children, &n)) ok_ = parent != root;
        if (children) XFree(children);
      }
      XDestroyWindow(d, probe);
      XSync(d, False);
    }
    XCloseDisplay(d);
  }
  ~WindowManager() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Ok() const { return ok_; }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

}  // namespace qx::testing
