#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace qx {

// Real-time scheduling for the threads that carry audio, so that a busy machine (a build, a
// browser) does not take the processor from a block that is due. A thread asks for itself, at
// its own start: SCHED_FIFO at a modest priority where the process may set it (RLIMIT_RTPRIO,
// or the capability), else RealtimeKit over the system bus (the same request desktop audio
// clients make), else ordinary scheduling, said once on standard error. A bus request is made
// by a helper thread with the asking thread's id, so no audio thread ever waits for the bus.
//
// A real-time thread that runs on without pausing would freeze the desktop: every process
// that asks sets RLIMIT_RTTIME (kept lower where the system set it lower). The program's own
// threads are put back to ordinary scheduling when they reach it (the handler cannot tell
// which one did: all of them, until each one's next stream); the effect process instead ends
// as hung (ExitOnRunaway), since only a plug-in stuck in a loop gets there.
class TSLRealtime {
 public:
  static constexpr int kPriority = 10;              // SCHED_FIFO priority of audio threads
  static constexpr int kRaisedNice = -10;           // the nice level of the threads feeding them
  static constexpr long kRunawayUs = 150'000;       // RLIMIT_RTTIME soft limit (SIGXCPU)
  static constexpr long kRunawayHardUs = 200'000;   // hard limit: RealtimeKit's own ceiling
  static constexpr int kRunawayExitCode = 86;       // the effect process ended by its limit

  // [ui-thread] Off: no thread asks (--no-realtime, for measuring the difference). Set before
  // any stream starts.
  static void SetAllowed(bool allowed);
  static bool Allowed();
  // [ui-thread] In the effect process: a thread that reaches the limit ends the process with
  // kRunawayExitCode.
  static void ExitOnRunaway();

  // [any-thread] One line saying what audio threads get here: what they got once one has
  // asked, else what they would get.
  static std::string Describe();
  // [any-thread] Waits until every request handed to RealtimeKit is answered.
  static bool Settle(std::chrono::milliseconds timeout);

  // [any-thread] Keeps memory the audio path touches per block in RAM where RLIMIT_MEMLOCK
  // allows, so that a page-in never stalls a block. Failing is not an error.
  static void LockMemory(const void* data, size_t bytes);
  static void UnlockMemory(const void* data, size_t bytes);
};

// Held by a thread for its lifetime; it changes only its own thread's scheduling.
class TRealtimeThread {
 public:
  enum class TRole { Audio, Feeder };  // real-time, or a raised ordinary priority
  // `name` (up to 15 characters) names the thread for the system's tools (top -H, /proc).
  TRealtimeThread(TRole role, const char* name);
  ~TRealtimeThread();
  TRealtimeThread(const TRealtimeThread&) = delete;
  TRealtimeThread& operator=(const TRealtimeThread&) = delete;

  // [own thread] Raised while live (a stream heard as it plays), ordinary otherwise. Never
  // blocks: a request to RealtimeKit is answered on the helper thread.
  void Live(bool live);

 private:
  TRole role_;
  int tid_;
  int slot_ = -1;
  bool live_ = false;
  unsigned promotedAt_ = 0;  // the runaway count when it was raised
};

}  // namespace qx
