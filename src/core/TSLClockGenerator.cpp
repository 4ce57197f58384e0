#include "TSLClockGenerator.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qx {

struct TSLClockGenerator::State {
  std::mutex m;
  std::condition_variable cv;
  std::atomic<int64_t> period{100000};  // 10 ms
  bool running = false;
  uint64_t generation = 0;  // lets a restarted clock's old thread see that it must end
  std::thread thread;
};

TSLClockGenerator::TSLClockGenerator() : state_(std::make_shared<State>()) {}

TSLClockGenerator::~TSLClockGenerator() {
  Stop();
  std::thread t;
  {
    std::lock_guard l(state_->m);
    t = std::move(state_->thread);
  }
  if (!t.joinable()) return;
  // Destroyed from inside its own tick: the thread holds its own reference to the state
  // and ends by itself once the tick returns.
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
  } else {
    t.join();
  }
}

void TSLClockGenerator::SetPeriod(int64_t period100ns) {
  state_->period = period100ns < 1 ? 1 : period100ns;
}

int64_t TSLClockGenerator::Period() const { return state_->period; }

bool TSLClockGenerator::Running() const {
  std::lock_guard l(state_->m);
  return state_->running;
}

void TSLClockGenerator::Start() {
  std::unique_lock l(state_->m);
  if (state_->running) return;
  if (state_->thread.joinable()) {
    // An earlier run stopped from its own tick; its thread is finishing.
    if (state_->thread.get_id() == std::this_thread::get_id()) {
      state_->thread.detach();
    } else {
      std::thread old = std::move(state_->thread);
      l.unlock();
      old.join();
      l.lock();
      if (state_->running) return;
    }
  }
  state_->running = true;
  const uint64_t gen = ++state_->generation;
  auto onTick = OnTick;
  state_->thread = std::thread([s = state_, gen, onTick] {
    using clock = std::chrono::steady_clock;
    auto next = clock::now();
    for (uint64_t tick = 0;; ++tick) {
      const auto period = std::chrono::nanoseconds(s->period.load() * 100);
      next += period;
      {
        std::unique_lock lk(s->m);
        s->cv.wait_until(lk, next, [&] { return !s->running || s->generation != gen; });
        if (!s->running || s->generation != gen) return;
      }
      if (onTick) onTick(tick);
      const auto now = clock::now();
      if (now - next > 4 * period) next = now;
    }
  });
}

void TSLClockGenerator::Stop() {
  std::thread t;
  {
    std::lock_guard l(state_->m);
    if (!state_->running) return;
    state_->running = false;
    if (state_->thread.get_id() != std::this_thread::get_id()) t = std::move(state_->thread);
  }
  state_->cv.notify_all();
  if (t.joinable()) t.join();
}

}  // namespace qx
