#pragma once

#include <atomic>

namespace qx {

// The process was asked to stop (a command's SIGINT, SIGTERM or SIGHUP): waits that could last
// long (a plug-in's loading in its own process) end early when they see it, so the command can
// end in order within a second. Setting it is async-signal-safe.
inline std::atomic<bool>& StopFlag() {
  static std::atomic<bool> flag{false};
  return flag;
}
inline void RequestStop() { StopFlag().store(true, std::memory_order_relaxed); }
inline bool StopRequested() { return StopFlag().load(std::memory_order_relaxed); }

}  // namespace qx
