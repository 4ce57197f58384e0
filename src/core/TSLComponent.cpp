#include "TSLComponent.h"

#include <algorithm>
#include <cstdio>

#include "MainThreadExecute.h"
#include "TOWPin.h"

namespace qx {

std::string ESLException::Format(const std::string& message, uint32_t code) {
  char tail[48];
  std::snprintf(tail, sizeof tail, " - %u - %X", code, code);
  return message + tail;
}

ESLException::ESLException(const std::string& message, uint32_t code)
    : std::runtime_error(Format(message, code)), code_(code) {}

TSLComponent::TSLComponent(std::string name) : name_(std::move(name)) {}

TSLComponent::~TSLComponent() {
  // Closures queued for this component must not run after it is gone.
  MainThreadCancel(this);
}

void TSLComponent::Error(const std::string& text, uint32_t code) {
  bool handled = false;
  if (OnError) OnError(this, text, code, handled);
  if (!handled) throw ESLException(text, code);
}

void TSLComponent::DisconnectPins() {
  for (TOWPin* p : Pins()) p->DisconnectAll();
}

std::vector<TOWPin*> TSLComponent::Pins() const {
  std::lock_guard l(pinsMutex_);
  return pins_;
}

void TSLComponent::RegisterPin(TOWPin* pin) {
  std::lock_guard l(pinsMutex_);
  pins_.push_back(pin);
}

void TSLComponent::UnregisterPin(TOWPin* pin) {
  std::lock_guard l(pinsMutex_);
  pins_.erase(std::remove(pins_.begin(), pins_.end(), pin), pins_.end());
}

}  // namespace qx
