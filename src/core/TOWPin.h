#pragma once

#include <functional>
#include <string>
#include <vector>

#include "TOWOperation.h"

namespace qx {

class TSLComponent;
class TOWPin;
class TOWSinkPin;

enum class TOWPinDataType : uint8_t { Audio, Binary };

// The receiving component's dispatch routine: (the pin that sent, the operation) -> handled.
using TOWDispatch = std::function<bool(TOWPin& sender, TOWOperation& op)>;

// Pins join components. An output (source) pin feeds any number of input (sink) pins; an
// input pin is fed by at most one output pin. Operations go downstream through
// TOWSourcePin::Notify and upstream through TOWSinkPin::Notify, each delivered to the
// receiving pin's dispatch routine on the calling thread.
//
// Wiring is guarded by one process-wide read/write lock: every delivery holds it for
// reading (nested deliveries on one thread are free), Connect and Disconnect hold it for
// writing. So once Disconnect returns, no thread is inside the disconnected pin's
// component through that link, and the component may be destroyed. Rewiring from inside a
// delivery would wait for itself and throws std::logic_error instead.
class TOWPin {
 public:
  TOWPin(TSLComponent* owner, std::string name, TOWPinDataType type, TOWDispatch dispatch);
  virtual ~TOWPin();
  TOWPin(const TOWPin&) = delete;
  TOWPin& operator=(const TOWPin&) = delete;

  TSLComponent* Owner() const { return owner_; }
  const std::string& Name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }
  TOWPinDataType DataType() const { return type_; }

  virtual void DisconnectAll() = 0;

  // True while the calling thread is delivering an operation through any pin.
  static bool InDelivery();

  // A call out of the graph that may never come back (into a plug-in's processing): for its
  // length this thread's delivery lets go of the wiring lock, so that the component can still
  // be cut out of the graph around a call that hangs. The calling component must not touch
  // its pins meanwhile.
  class DeliveryPause {
   public:
    DeliveryPause();
    ~DeliveryPause();
    DeliveryPause(const DeliveryPause&) = delete;
    DeliveryPause& operator=(const DeliveryPause&) = delete;

   private:
    bool released_;
  };

 protected:
  bool Receive(TOWPin& sender, TOWOperation& op) { return dispatch_ ? dispatch_(sender, op) : false; }

  // RAII holders of the wiring lock.
  class DeliveryScope {
   public:
    DeliveryScope();
    ~DeliveryScope();
  };
  class WiringScope {
   public:
    WiringScope();
    ~WiringScope();
  };

 private:
  TSLComponent* owner_;
  std::string name_;
  TOWPinDataType type_;
  TOWDispatch dispatch_;

  friend class TOWSourcePin;
  friend class TOWSinkPin;
};

class TOWSourcePin : public TOWPin {
 public:
  using TOWPin::TOWPin;
  ~TOWSourcePin() override;

  // Feeds `sink` from this pin, taking it from its previous source. False when the pins
  // carry different kinds of data.
  bool Connect(TOWSinkPin& sink);
  void Disconnect(TOWSinkPin& sink);
  void DisconnectAll() override;
  bool IsConnected() const;
  size_t SinkCount() const;
  TOWSinkPin* Sink(size_t index) const;

  // Delivers `op` to every connected input pin in connection order. True when any of them
  // returned true.
  bool Notify(TOWOperation& op);
  bool SubmitBuffer(TALAudioBufferRef buffer);
  bool SubmitBuffer(TSLDataBufferRef block);
  // End of stream at the user's request, and at the end of the material.
  bool Stop();
  bool EndStop();

 private:
  std::vector<TOWSinkPin*> sinks_;
  friend class TOWSinkPin;
};

class TOWSinkPin : public TOWPin {
 public:
  using TOWPin::TOWPin;
  ~TOWSinkPin() override;

  TOWSourcePin* Source() const;
  bool IsConnected() const { return Source() != nullptr; }
  void DisconnectAll() override;

  // Sends `op` upstream to the feeding output pin. False when not connected.
  bool Notify(TOWOperation& op);
  // Asks the source upstream for one more buffer on behalf of `pump`.
  bool MasterPump(TSLComponent* pump);
  bool MasterPump(TSLComponent* pump, uint64_t id);

 private:
  TOWSourcePin* source_ = nullptr;
  friend class TOWSourcePin;
};

// Holds the wiring lock across several Connect/Disconnect calls on this thread, so a
// graph change made of several links happens between two deliveries, all at once. The
// holding thread may deliver operations meanwhile (to flush a component it takes out).
class TOWWiringBatch {
 public:
  TOWWiringBatch();
  ~TOWWiringBatch();
  TOWWiringBatch(const TOWWiringBatch&) = delete;
  TOWWiringBatch& operator=(const TOWWiringBatch&) = delete;
};

// Connects and reports success; the two pins must carry the same kind of data.
inline bool Connect(TOWSourcePin& source, TOWSinkPin& sink) { return source.Connect(sink); }

}  // namespace qx
