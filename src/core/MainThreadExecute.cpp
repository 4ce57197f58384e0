#include "MainThreadExecute.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

namespace qx {

namespace {

struct Item {
  const void* object;
  TSLClosure closure;
};

struct State {
  std::mutex m;
  std::deque<Item> queue;
  bool wakePending = false;
  IMainThreadWaker* waker = nullptr;
  std::thread::id mainThread = std::this_thread::get_id();
  std::function<void(std::exception_ptr)> onException;
};

State& S() {
  static State s;
  return s;
}

// Fix the default UI thread during static initialisation, on the process's first thread.
const bool gMainThreadFixed = (S(), true);

void ReportException(std::exception_ptr e) {
  std::function<void(std::exception_ptr)> handler;
  {
    std::lock_guard l(S().m);
    handler = S().onException;
  }
  if (handler) {
    handler(e);
    return;
  }
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "quillmox: error in a queued UI-thread action: %s\n", ex.what());
  } catch (...) {
    std::fprintf(stderr, "quillmox: unknown error in a queued UI-thread action\n");
  }
}

}  // namespace

bool IsMainThread() {
  std::lock_guard l(S().m);
  return std::this_thread::get_id() == S().mainThread;
}

void SetMainThread() {
  std::lock_guard l(S().m);
  S().mainThread = std::this_thread::get_id();
}

void SetMainThreadWaker(IMainThreadWaker* waker) {
  bool wake = false;
  {
    std::lock_guard l(S().m);
    S().waker = waker;
    // Work queued while no waker was installed must not wait for the next post.
    wake = waker && !S().queue.empty();
    if (wake) S().wakePending = true;
  }
  if (wake) waker->WakeMainThread();
}

void SetMainThreadExceptionHandler(std::function<void(std::exception_ptr)> handler) {
  std::lock_guard l(S().m);
  S().onException = std::move(handler);
}

void MainThreadExecute(const void* object, bool forcePost, TSLClosure closure) {
  if (!closure) return;
  if (!forcePost && IsMainThread()) {
    closure();
    return;
  }
  IMainThreadWaker* wake = nullptr;
  {
    std::lock_guard l(S().m);
    S().queue.push_back({object, std::move(closure)});
    if (!S().wakePending && S().waker) {
      S().wakePending = true;
      wake = S().waker;
    }
  }
  if (wake) wake->WakeMainThread();
}

void MainThreadCancel(const void* object) {
  // The dropped closures are destroyed outside the lock: what they own may queue work.
  std::deque<Item> dropped;
  {
    std::lock_guard l(S().m);
    auto& q = S().queue;
    for (auto it = q.begin(); it != q.end();) {
      if (it->object == object) {
        dropped.push_back(std::move(*it));
        it = q.erase(it);
      } else {
        ++it;
      }
    }
  }
}

size_t MainThreadPendingCount() {
  std::lock_guard l(S().m);
  return S().queue.size();
}

void CheckMainThread(const char* where) {
  if (IsMainThread()) return;
  std::fprintf(stderr, "quillmox: %s must be called on the UI thread\n", where);
  std::abort();
}

namespace {
thread_local int tAudioMarks = 0;
}

TAudioThreadMark::TAudioThreadMark() { ++tAudioMarks; }
TAudioThreadMark::~TAudioThreadMark() { --tAudioMarks; }
bool IsAudioThread() { return tAudioMarks > 0; }

void CheckAudioThread(const char* where) {
  if (IsAudioThread()) return;
  std::fprintf(stderr, "quillmox: %s must be called on a stream's audio thread\n", where);
  std::abort();
}

bool CheckStage(bool kept, const char* where, const char* rule) {
#if defined(QX_CHECK_THREADS)
  if (!kept) {
    std::fprintf(stderr, "quillmox: %s: %s\n", where, rule);
    std::abort();
  }
#else
  (void)where;
  (void)rule;
#endif
  return kept;
}

size_t MainThreadProcessQueue() {
  QX_UI_THREAD();
  size_t budget;
  {
    std::lock_guard l(S().m);
    S().wakePending = false;
    budget = S().queue.size();
  }
  // Only what was queued before this pass runs now; what the closures queue meanwhile has
  // posted its own wake-up, so a steady stream of events cannot starve the UI loop.
  size_t ran = 0;
  for (; ran < budget; ++ran) {
    Item item;
    {
      std::lock_guard l(S().m);
      if (S().queue.empty()) break;
      item = std::move(S().queue.front());
      S().queue.pop_front();
    }
    try {
      item.closure();
    } catch (...) {
      ReportException(std::current_exception());
    }
  }
  return ran;
}

}  // namespace qx
