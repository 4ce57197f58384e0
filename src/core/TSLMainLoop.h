#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "MainThreadExecute.h"

namespace qx {

// The UI-thread event loop of programs and tests without a UI toolkit. Constructing it makes
// the calling thread the UI thread and installs it as the MainThreadExecute waker; the
// toolkit adapter takes its place in the desktop program.
class TSLMainLoop : public IMainThreadWaker {
 public:
  TSLMainLoop();
  ~TSLMainLoop() override;

  void WakeMainThread() override;

  // [ui-thread] Runs queued closures until Quit().
  void Run();
  // [ui-thread] Runs queued closures until `done` returns true (checked after each pass) or
  // `timeout` passes. Returns whether `done` became true.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // [ui-thread] Waits up to `wait` for work, then runs one pass of the queue.
  size_t ProcessEvents(std::chrono::milliseconds wait = std::chrono::milliseconds(0));
  // [any-thread]
  void Quit();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool woken_ = false;
  bool quit_ = false;
};

}  // namespace qx
