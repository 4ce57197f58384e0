#pragma once

#include <pulse/pulseaudio.h>

#include <memory>
#include <mutex>
#include <string>

namespace qx {

// One connection to the sound server for the process: a threaded main loop and a context,
// connected lazily without autospawn. Callers lock the main loop around libpulse calls.
class TPulseContext {
 public:
  // The connected context, or nullptr when no server answers (tried again on the next call
  // once a few seconds have passed).
  static TPulseContext* Get();

  pa_threaded_mainloop* Loop() const { return loop_; }
  pa_context* Context() const { return context_; }
  bool Alive() const;

  // RAII lock of the main loop (not to be taken on the main loop's own thread).
  class Lock {
   public:
    explicit Lock(TPulseContext* c) : c_(c) { pa_threaded_mainloop_lock(c_->loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(c_->loop_); }

   private:
    TPulseContext* c_;
  };
  // Runs `op` to completion (waiting on the loop with the lock held).
  void Wait(pa_operation* op);

  ~TPulseContext();

 private:
  TPulseContext() = default;
  bool Connect();

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

}  // namespace qx
