#include "TALRenderPuller.h"

namespace qx {

TALRenderPuller::TALRenderPuller()
    : TSLComponent("RenderPuller"),
      FInputPin(this, "Input", TOWPinDataType::Audio,
                [this](TOWPin&, TOWOperation& op) { return Dispatch(op); }) {}

TALRenderPuller::~TALRenderPuller() { DisconnectPins(); }

bool TALRenderPuller::Dispatch(TOWOperation& op) {
  switch (op.Kind()) {
    case TOWOperationKind::PumpRequest: {
      auto* request = op.As<TOWPumpRequestOperation>();
      request->Pump = this;
      request->PumpType = TOWPumpType::ptHardware;
      return true;
    }
    case TOWOperationKind::StartWave:
      FStopped = false;
      return true;
    case TOWOperationKind::SuppliedBuffer:
      ++FBlocks;
      return true;
    case TOWOperationKind::Stop:
      FStopped = true;
      return true;
    default:
      return true;
  }
}

bool TALRenderPuller::PullOne() {
  const size_t before = FBlocks;
  FInputPin.MasterPump(this);
  return FBlocks != before;
}

size_t TALRenderPuller::PullAll() {
  const size_t before = FBlocks;
  while (PullOne()) {
  }
  return FBlocks - before;
}

}  // namespace qx
