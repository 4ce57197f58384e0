#pragma once

#include <atomic>
#include <tuple>

#include "Vst3Interface.h"

namespace qx::vst3 {

// Base of the host's own objects that plug-ins hold: answers queryInterface for FUnknown
// and each listed interface, and counts references. Made with one reference, which the
// creator adopts (TComPtr<...>::Adopt(new ...)); the object deletes itself with the last.
template <class... Interfaces>
class TVST3Object : public Interfaces... {
 public:
  TVST3Object() = default;
  TVST3Object(const TVST3Object&) = delete;
  TVST3Object& operator=(const TVST3Object&) = delete;
  virtual ~TVST3Object() = default;

  tresult queryInterface(const TUID iid, void** obj) override {
    if (!obj) return kInvalidArgument;
    *obj = nullptr;
    if (FUnknown::iid.Is(iid)) {
      *obj = static_cast<FUnknown*>(static_cast<std::tuple_element_t<0, std::tuple<Interfaces...>>*>(this));
    } else {
      ((Interfaces::iid.Is(iid) ? (void)(*obj = static_cast<Interfaces*>(this)) : (void)0), ...);
    }
    if (!*obj) return kNoInterface;
    addRef();
    return kResultOk;
  }
  uint32_t addRef() override { return ++refs_; }
  uint32_t release() override {
    const uint32_t left = --refs_;
    if (left == 0 && !owned_) delete this;
    return left;
  }

 protected:
  // For objects that live inside another (queues in a list, the editor in its host): the
  // count is kept for the plug-in's sake, but the owner decides when they go.
  void SetOwnedByHost() { owned_ = true; }

 private:
  std::atomic<uint32_t> refs_{1};
  bool owned_ = false;
};

}  // namespace qx::vst3
