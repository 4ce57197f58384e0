#include "TMultimediaTimer.h"

#include <algorithm>

namespace qx {

TMultimediaTimer::~TMultimediaTimer() { SetEnabled(false); }

void TMultimediaTimer::SetEnabled(bool value) {
  if (value == fEnabled) return;
  fEnabled = value;
  if (value) {
    Start();
  } else {
    Stop();
  }
}

void TMultimediaTimer::SetInterval(uint16_t value) {
  if (value == fInterval) return;
  const bool restart = fEnabled;
  if (restart) Stop();
  fInterval = value;
  if (restart) Start();
}

void TMultimediaTimer::SetResolution(uint16_t value) {
  if (value == fResolution) return;
  const bool restart = fEnabled;
  if (restart) Stop();
  fResolution = value;
  if (restart) Start();
}

void TMultimediaTimer::Start() {
  if (fTimerID != 0) return;
  fResolution = static_cast<uint16_t>(std::clamp<uint32_t>(fResolution, kMinPeriod, kMaxPeriod));
  fInterval = std::max(fInterval, fResolution);
  clock_.SetPeriod(int64_t{fInterval} * 10000);
  clock_.OnTick = [this](uint64_t) {
    if (OnTimer) OnTimer(this);
  };
  clock_.Start();
  fTimerID = 1;
  fEnabled = clock_.Running();
}

void TMultimediaTimer::Stop() {
  if (fTimerID == 0) return;
  clock_.Stop();
  fTimerID = 0;
}

}  // namespace qx
