#include "TOWPin.h"

#include <pthread.h>

#include <algorithm>
#include <stdexcept>

#include "TSLComponent.h"

namespace qx {

namespace {

// POSIX read locks may be taken recursively and, with the reader preference set here, a
// reader is not held up by a waiting writer; nested deliveries on one thread rely on both.
pthread_rwlock_t& WiringLock() {
  static pthread_rwlock_t lock = [] {
    pthread_rwlock_t l;
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_READER_NP);
    pthread_rwlock_init(&l, &attr);
    pthread_rwlockattr_destroy(&attr);
    return l;
  }();
  return lock;
}

thread_local int tDeliveryDepth = 0;
thread_local int tWiringDepth = 0;

}  // namespace

// A thread that holds the wiring lock for a batch delivers under it: nobody else is
// delivering then.
TOWPin::DeliveryScope::DeliveryScope() {
  if (tDeliveryDepth++ == 0 && tWiringDepth == 0) pthread_rwlock_rdlock(&WiringLock());
}

TOWPin::DeliveryScope::~DeliveryScope() {
  if (--tDeliveryDepth == 0 && tWiringDepth == 0) pthread_rwlock_unlock(&WiringLock());
}

TOWPin::WiringScope::WiringScope() {
  if (tDeliveryDepth > 0) {
    throw std::logic_error("pins cannot be rewired from inside an operation delivery");
  }
  if (tWiringDepth++ == 0) pthread_rwlock_wrlock(&WiringLock());
}

TOWPin::WiringScope::~WiringScope() {
  if (--tWiringDepth == 0) pthread_rwlock_unlock(&WiringLock());
}

TOWWiringBatch::TOWWiringBatch() {
  if (tDeliveryDepth > 0 && tWiringDepth == 0) {
    throw std::logic_error("pins cannot be rewired from inside an operation delivery");
  }
  if (tWiringDepth++ == 0) pthread_rwlock_wrlock(&WiringLock());
}

TOWWiringBatch::~TOWWiringBatch() {
  if (--tWiringDepth == 0) pthread_rwlock_unlock(&WiringLock());
}

bool TOWPin::InDelivery() { return tDeliveryDepth > 0; }

TOWPin::DeliveryPause::DeliveryPause() : released_(tDeliveryDepth > 0 && tWiringDepth == 0) {
  if (released_) pthread_rwlock_unlock(&WiringLock());
}

TOWPin::DeliveryPause::~DeliveryPause() {
  if (released_) pthread_rwlock_rdlock(&WiringLock());
}

TOWPin::TOWPin(TSLComponent* owner, std::string name, TOWPinDataType type, TOWDispatch dispatch)
    : owner_(owner), name_(std::move(name)), type_(type), dispatch_(std::move(dispatch)) {
  if (owner_) owner_->RegisterPin(this);
}

TOWPin::~TOWPin() {
  if (owner_) owner_->UnregisterPin(this);
}

// ---- source ----

TOWSourcePin::~TOWSourcePin() { DisconnectAll(); }

bool TOWSourcePin::Connect(TOWSinkPin& sink) {
  if (sink.DataType() != DataType()) return false;
  WiringScope w;
  if (sink.source_ == this) return true;
  if (sink.source_) {
    auto& old = sink.source_->sinks_;
    old.erase(std::remove(old.begin(), old.end(), &sink), old.end());
  }
  sinks_.push_back(&sink);
  sink.source_ = this;
  return true;
}

void TOWSourcePin::Disconnect(TOWSinkPin& sink) {
  WiringScope w;
  if (sink.source_ != this) return;
  sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), &sink), sinks_.end());
  sink.source_ = nullptr;
}

void TOWSourcePin::DisconnectAll() {
  WiringScope w;
  for (auto* s : sinks_) s->source_ = nullptr;
  sinks_.clear();
}

bool TOWSourcePin::IsConnected() const { return SinkCount() > 0; }

size_t TOWSourcePin::SinkCount() const {
  DeliveryScope d;
  return sinks_.size();
}

TOWSinkPin* TOWSourcePin::Sink(size_t index) const {
  DeliveryScope d;
  return index < sinks_.size() ? sinks_[index] : nullptr;
}

bool TOWSourcePin::Notify(TOWOperation& op) {
  DeliveryScope d;
  bool any = false;
  // Index loop: the list cannot change while the delivery holds the wiring lock.
  for (size_t i = 0; i < sinks_.size(); ++i) any = sinks_[i]->Receive(*this, op) || any;
  return any;
}

bool TOWSourcePin::SubmitBuffer(TALAudioBufferRef buffer) {
  TOWSuppliedBufferOperation op(std::move(buffer));
  return Notify(op);
}

bool TOWSourcePin::SubmitBuffer(TSLDataBufferRef block) {
  TOWSuppliedBufferOperation op(std::move(block));
  return Notify(op);
}

bool TOWSourcePin::Stop() {
  TOWStopOperation op(false);
  return Notify(op);
}

bool TOWSourcePin::EndStop() {
  TOWStopOperation op(true);
  return Notify(op);
}

// ---- sink ----

TOWSinkPin::~TOWSinkPin() { DisconnectAll(); }

TOWSourcePin* TOWSinkPin::Source() const {
  DeliveryScope d;
  return source_;
}

void TOWSinkPin::DisconnectAll() {
  WiringScope w;
  if (!source_) return;
  auto& list = source_->sinks_;
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
  source_ = nullptr;
}

bool TOWSinkPin::Notify(TOWOperation& op) {
  DeliveryScope d;
  return source_ ? source_->Receive(*this, op) : false;
}

bool TOWSinkPin::MasterPump(TSLComponent* pump) {
  TOWMasterPumpOperation op(pump);
  return Notify(op);
}

bool TOWSinkPin::MasterPump(TSLComponent* pump, uint64_t id) {
  TOWMasterPumpOperation op(pump, id);
  return Notify(op);
}

}  // namespace qx
