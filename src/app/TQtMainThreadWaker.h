#pragma once

#include <QObject>
#include <atomic>

#include "MainThreadExecute.h"

namespace qx {

// MainThreadExecute on Qt: a wake-up is one queued call into the Qt event loop, which runs
// what is queued. Wake-ups that arrive while one is pending are merged.
class TQtMainThreadWaker : public QObject, public IMainThreadWaker {
 public:
  // [ui-thread] Installs itself; the object must live as long as the Qt event loop runs.
  TQtMainThreadWaker();
  ~TQtMainThreadWaker() override;
  void WakeMainThread() override;

 private:
  std::atomic<bool> FPending{false};
};

}  // namespace qx
