#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "TSLLock.h"

namespace qx {

class TOWPin;
class TSLComponent;

// The exception a component raises when it reports an error that no OnError handler took.
// Its text is "<message> - <code in decimal> - <code in upper-case hex>".
class ESLException : public std::runtime_error {
 public:
  ESLException(const std::string& message, uint32_t code);
  static std::string Format(const std::string& message, uint32_t code);
  uint32_t Code() const { return code_; }

 private:
  uint32_t code_;
};

// (sender, error text, error code, handled): a handler that sets `handled` stops the
// exception.
using TSLErrorEvent =
    std::function<void(TSLComponent* sender, const std::string& text, uint32_t code, bool& handled)>;

// Base of every audio-graph component.
//
// Locks, and the order in which one thread may take them (outermost first):
//   FInputLock -> FOutputLock -> FStopLock -> FComponentLock
// Input-side work (operations arriving at input pins) holds the input lock, the processing
// and sending of output holds the output lock, the end of a stream holds the stop lock,
// property state holds the component lock.
// Each is re-entrant for a thread that holds it for writing. A component never calls into
// another component while holding its component lock for a long operation; calls along
// the graph are made under the input or output lock only.
//
// Lifetime: a concrete component's destructor calls DisconnectPins() first, so no thread
// is still delivering into it while its members are destroyed.
class TSLComponent {
 public:
  explicit TSLComponent(std::string name = {});
  virtual ~TSLComponent();
  TSLComponent(const TSLComponent&) = delete;
  TSLComponent& operator=(const TSLComponent&) = delete;

  const std::string& Name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }

  // [any-thread] Reports a failure: OnError runs on the calling thread; when no handler set
  // `handled`, throws ESLException.
  void Error(const std::string& text, uint32_t code);

  // [ui-thread] Disconnects every pin of this component.
  void DisconnectPins();
  std::vector<TOWPin*> Pins() const;

  TSLErrorEvent OnError;

 protected:
  // Setting a property to its current value does nothing; otherwise the value is stored
  // under the component lock and then `changed` runs (outside the lock, so the change
  // action may take any lock in the documented order).
  template <class T, class Changed>
  bool SetProperty(T& field, const T& value, Changed&& changed) {
    {
      TSLWriteSection w(FComponentLock);
      if (field == value) return false;
      field = value;
    }
    changed();
    return true;
  }
  template <class T>
  bool SetProperty(T& field, const T& value) {
    return SetProperty(field, value, [] {});
  }
  template <class T>
  T GetProperty(const T& field) const {
    TSLReadSection r(FComponentLock);
    return field;
  }

  mutable TSLLock FComponentLock;
  mutable TSLLock FInputLock;
  mutable TSLLock FOutputLock;
  mutable TSLLock FStopLock;

 private:
  friend class TOWPin;
  void RegisterPin(TOWPin* pin);
  void UnregisterPin(TOWPin* pin);

  std::string name_;
  mutable std::mutex pinsMutex_;
  std::vector<TOWPin*> pins_;
};

}  // namespace qx
