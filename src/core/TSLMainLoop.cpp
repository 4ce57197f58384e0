#include "TSLMainLoop.h"

#include <algorithm>

namespace qx {

TSLMainLoop::TSLMainLoop() {
  SetMainThread();
  SetMainThreadWaker(this);
}

TSLMainLoop::~TSLMainLoop() { SetMainThreadWaker(nullptr); }

void TSLMainLoop::WakeMainThread() {
  {
    std::lock_guard l(m_);
    woken_ = true;
  }
  cv_.notify_one();
}

size_t TSLMainLoop::ProcessEvents(std::chrono::milliseconds wait) {
  QX_UI_THREAD();
  {
    std::unique_lock l(m_);
    cv_.wait_for(l, wait, [&] { return woken_ || quit_; });
    woken_ = false;
  }
  return MainThreadProcessQueue();
}

void TSLMainLoop::Run() {
  QX_UI_THREAD();
  for (;;) {
    {
      std::unique_lock l(m_);
      cv_.wait(l, [&] { return woken_ || quit_; });
      if (quit_) {
        quit_ = false;
        return;
      }
      woken_ = false;
    }
    MainThreadProcessQueue();
  }
}

bool TSLMainLoop::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  QX_UI_THREAD();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MainThreadProcessQueue();
  while (!done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    {
      // Short slices: `done` may also turn true without anything being queued.
      std::unique_lock l(m_);
      cv_.wait_until(l, std::min(deadline, now + std::chrono::milliseconds(5)),
                     [&] { return woken_; });
      woken_ = false;
    }
    MainThreadProcessQueue();
  }
  return true;
}

void TSLMainLoop::Quit() {
  {
    std::lock_guard l(m_);
    quit_ = true;
  }
  cv_.notify_one();
}

}  // namespace qx
