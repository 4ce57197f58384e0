/*
 * Runs two periodic timers against real time. Callbacks count ticks in atomics because they can
 * arrive on another thread, and the tests sleep or poll before comparing counts. Bounds are loose
 * where scheduling can delay ticks, exact once a timer is stopped.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "TMultimediaTimer.h"
#include "TSLClockGenerator.h"

using namespace qx;
using namespace std::chrono_literals;

TEST(ClockGenerator, TicksAtItsPeriodOnItsOwnThread) {
  TSLClockGenerator clock;
  clock.SetPeriod(100000);  // 10 ms
  std::atomic<int> ticks{0};
  std::atomic<bool> ownThread{true};
  const auto caller = std::this_thread::get_id();
  clock.OnTick = [&](uint64_t) {
    if (std::this_thread::get_id() == caller) ownThread = false;
    ++ticks;
  };
  clock.Start();
  EXPECT_TRUE(clock.Running());
  std::this_thread::sleep_for(500ms);
  clock.Stop();
  const int n = ticks;
  // 50 expected; a loaded machine may lose a few, and there are never bursts beyond it.
  EXPECT_GE(n, 30);
  EXPECT_LE(n, 52);
  EXPECT_TRUE(ownThread);
  // Five periods, long enough for a tick after Stop to show.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ticks.load(), n);  // stopped means stopped
}

TEST(ClockGenerator, CanBeStoppedFromItsOwnTickAndRestarted) {
  TSLClockGenerator clock;
  // 1 ms, in the same 100 ns units.
  clock.SetPeriod(10000);
  std::atomic<int> ticks{0};
  clock.OnTick = [&](uint64_t) {
    // Stop runs on the ticking thread here, so it must not wait for that thread to end.
    if (++ticks == 3) clock.Stop();
  };
  clock.Start();
  // Gives up after about 1 s, so a failed stop cannot hang the test.
  for (int i = 0; i < 200 && clock.Running(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(clock.Running());
  EXPECT_EQ(ticks.load(), 3);
  clock.Start();
  // The count carries on from 3, so a fourth tick proves the restart.
  for (int i = 0; i < 200 && ticks < 4; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GE(ticks.load(), 4);
}

TEST(MultimediaTimer, EnabledStartsAndIntervalIsRaisedToTheResolution) {
  TMultimediaTimer timer;
  EXPECT_FALSE(timer.Enabled());
  EXPECT_EQ(timer.Interval(), 1000);
  EXPECT_EQ(timer.Resolution(), 100);
  std::atomic<int> ticks{0};
  TMultimediaTimer* sender = nullptr;
  timer.OnTimer = [&](TMultimediaTimer* s) {
    sender = s;
    ++ticks;
  };
  timer.SetResolution(0);  // below the capability: raised to 1 when started
  timer.SetInterval(20);
  timer.SetEnabled(true);
  EXPECT_TRUE(timer.Running());
  EXPECT_EQ(timer.Resolution(), 1);
  std::this_thread::sleep_for(300ms);
  timer.SetEnabled(false);
  EXPECT_FALSE(timer.Running());
  // 300 ms at 20 ms is about 15 ticks; 5 leaves room for load.
  EXPECT_GE(ticks.load(), 5);
  EXPECT_EQ(sender, &timer);

  timer.SetResolution(50);
  timer.SetInterval(10);
  timer.SetEnabled(true);
  EXPECT_EQ(timer.Interval(), 50);
}
