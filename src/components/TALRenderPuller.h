#pragma once

#include <atomic>

#include "TOWPin.h"
#include "TSLComponent.h"

namespace qx {

// The end of a render-mode graph: it claims the pump when a pull-style source negotiates
// (so no clock paces the source) and then pulls one block at a time, as fast as the caller
// asks, until the source has nothing more. Whatever else listens on the same output pin
// (a file writer) receives every block pulled.
class TALRenderPuller : public TSLComponent {
 public:
  TALRenderPuller();
  ~TALRenderPuller() override;

  TOWSinkPin& InputPin() { return FInputPin; }
  // Pulls once; true when a block arrived.
  bool PullOne();
  // Pulls until a pull brings nothing; returns the blocks pulled.
  size_t PullAll();
  size_t Blocks() const { return FBlocks; }
  bool Stopped() const { return FStopped; }

 private:
  bool Dispatch(TOWOperation& op);

  TOWSinkPin FInputPin;
  std::atomic<size_t> FBlocks{0};
  std::atomic<bool> FStopped{false};
};

}  // namespace qx
