#include "TQtMainThreadWaker.h"

#include <QMetaObject>

namespace qx {

TQtMainThreadWaker::TQtMainThreadWaker() {
  SetMainThread();
  SetMainThreadWaker(this);
}

TQtMainThreadWaker::~TQtMainThreadWaker() { SetMainThreadWaker(nullptr); }

void TQtMainThreadWaker::WakeMainThread() {
  if (FPending.exchange(true)) return;
  QMetaObject::invokeMethod(
      this,
      [this] {
        FPending = false;
        MainThreadProcessQueue();
      },
      Qt::QueuedConnection);
}

}  // namespace qx
