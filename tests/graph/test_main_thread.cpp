#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "MainThreadExecute.h"
#include "TSLComponent.h"
#include "TSLMainLoop.h"

using namespace qx;
using namespace std::chrono_literals;

TEST(MainThreadExecute, RunsAtOnceOnTheUiThreadUnlessForced) {
  TSLMainLoop loop;
  std::vector<int> order;
  MainThreadExecute(nullptr, true, [&] { order.push_back(1); });
  MainThreadExecute(nullptr, false, [&] { order.push_back(2); });  // runs now
  EXPECT_EQ(order, std::vector<int>{2});
  loop.ProcessEvents();
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
}

TEST(MainThreadExecute, KeepsOrderAcrossThreadsAndRunsOnlyOnTheUiThread) {
  TSLMainLoop loop;
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::pair<int, int>> seen;  // (thread, sequence), touched on the UI thread only
  std::atomic<int> wrongThread{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        MainThreadExecute(nullptr, false, [&, t, i] {
          if (!IsMainThread()) ++wrongThread;
          seen.emplace_back(t, i);
        });
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(loop.RunUntil([&] { return seen.size() == kThreads * kEach; }, 10s));
  EXPECT_EQ(wrongThread.load(), 0);
  std::vector<int> last(kThreads, -1);
  for (auto [t, i] : seen) {
    ASSERT_EQ(i, last[t] + 1) << "thread " << t << " out of order";
    last[t] = i;
  }
}

TEST(MainThreadExecute, ClosuresOfADestroyedComponentAreDropped) {
  TSLMainLoop loop;
  int ran = 0;
  {
    TSLComponent c;
    MainThreadExecute(&c, true, [&] { ++ran; });
    MainThreadExecute(nullptr, true, [&] { ran += 10; });
  }
  loop.ProcessEvents();
  EXPECT_EQ(ran, 10);
}

TEST(MainThreadExecute, AFailingClosureDoesNotStopTheOthers) {
  TSLMainLoop loop;
  std::string error;
  SetMainThreadExceptionHandler([&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      error = ex.what();
    }
  });
  int ran = 0;
  MainThreadExecute(nullptr, true, [] { throw ESLException("bad", 1); });
  MainThreadExecute(nullptr, true, [&] { ++ran; });
  loop.ProcessEvents();
  SetMainThreadExceptionHandler(nullptr);
  EXPECT_EQ(error, "bad - 1 - 1");
  EXPECT_EQ(ran, 1);
}

TEST(MainThreadExecute, WorkQueuedByAClosureRunsInALaterPass) {
  TSLMainLoop loop;
  std::vector<int> order;
  MainThreadExecute(nullptr, true, [&] {
    order.push_back(1);
    MainThreadExecute(nullptr, true, [&] { order.push_back(3); });
  });
  MainThreadExecute(nullptr, true, [&] { order.push_back(2); });
  EXPECT_EQ(loop.ProcessEvents(), 2u);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  loop.ProcessEvents(100ms);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(MainThreadExecuteDeathTest, DrainingOffTheUiThreadIsCaught) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TSLMainLoop loop;
  EXPECT_DEATH(std::thread([] { MainThreadProcessQueue(); }).join(), "UI thread");
}
