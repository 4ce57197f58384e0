// Asks for an audio thread's and a feeding thread's scheduling as the program's threads do,
// and prints what each got and what the program says of it:
//   audio-policy=N feeder-nice=N
//   <the one-line description>
// With --off it asks as --no-realtime leaves it.
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "TSLRealtime.h"

using namespace qx;

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--off") TSLRealtime::SetAllowed(false);
  int policy = -1, nice = 99;
  std::thread audio([&] {
    TRealtimeThread scheduling(TRealtimeThread::TRole::Audio, "probe-audio");
    scheduling.Live(true);
    TSLRealtime::Settle(std::chrono::seconds(10));
    policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
  });
  audio.join();
  std::thread feeder([&] {
    TRealtimeThread scheduling(TRealtimeThread::TRole::Feeder, "probe-feeder");
    scheduling.Live(true);
    TSLRealtime::Settle(std::chrono::seconds(10));
    nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
  });
  feeder.join();
  std::printf("audio-policy=%d feeder-nice=%d\n%s\n", policy, nice, TSLRealtime::Describe().c_str());
  return 0;
}
