#pragma once

#include <cstddef>
#include <exception>
#include <functional>

namespace qx {

// Hands work from any thread to the UI thread.
//
// MainThreadExecute runs `closure` at once when called on the UI thread and `forcePost` is
// false; otherwise it appends it to one FIFO queue and, when no wake-up is pending, asks the
// installed waker to wake the UI thread. The UI thread's handler then calls
// MainThreadProcessQueue, which runs the closures queued so far, in order. `object` tags the
// closure so that MainThreadCancel(object) can drop what is still queued for an object that
// is going away (every TSLComponent does this in its destructor).
//
// The waker is the UI toolkit's adapter (a posted event) or, headless, TSLMainLoop.
using TSLClosure = std::function<void()>;

class IMainThreadWaker {
 public:
  virtual ~IMainThreadWaker() = default;
  // [any-thread] Make the UI thread call MainThreadProcessQueue soon. Must not block.
  virtual void WakeMainThread() = 0;
};

void MainThreadExecute(const void* object, bool forcePost, TSLClosure closure);
void MainThreadCancel(const void* object);

// [ui-thread] Runs the closures that were queued when it started; returns how many ran.
// An exception escaping a closure goes to the exception handler and does not stop the rest.
size_t MainThreadProcessQueue();
size_t MainThreadPendingCount();

bool IsMainThread();
// The calling thread becomes the UI thread (by default the thread that started the process).
void SetMainThread();
void SetMainThreadWaker(IMainThreadWaker* waker);
void SetMainThreadExceptionHandler(std::function<void(std::exception_ptr)> handler);

// Ends the process with a message naming `where` when not called on the UI thread.
void CheckMainThread(const char* where);

// A thread that runs a stream (a mixer's, a player's, the effect process's audio thread)
// marks itself while it does, so that processing called from anywhere else (the UI thread
// flushing a component, say) is caught in test builds. Marks nest.
class TAudioThreadMark {
 public:
  TAudioThreadMark();
  ~TAudioThreadMark();
  TAudioThreadMark(const TAudioThreadMark&) = delete;
  TAudioThreadMark& operator=(const TAudioThreadMark&) = delete;
};
bool IsAudioThread();
// Ends the process with a message naming `where` when not called on a marked thread.
void CheckAudioThread(const char* where);

// A life-cycle rule of a plug-in interface (processing only while active, no step taken twice)
// as a validator checks it: kept, true; broken, a test build ends with a message naming `where`
// and the rule, and a release build answers false so that the step is not taken.
bool CheckStage(bool kept, const char* where, const char* rule);

}  // namespace qx

// The [ui-thread] and [audio-thread] tags of a method, checked in test builds.
#if defined(QX_CHECK_THREADS)
#define QX_UI_THREAD() ::qx::CheckMainThread(__func__)
#define QX_AUDIO_THREAD() ::qx::CheckAudioThread(__func__)
#else
#define QX_UI_THREAD() ((void)0)
#define QX_AUDIO_THREAD() ((void)0)
#endif
