#pragma once

#include <type_traits>

#include "TFloatGuard.h"
#include "Vst3Interface.h"

namespace qx::vst3 {

// The one way into a plug-in: floating-point exceptions masked for the call, and nothing the
// plug-in throws crosses back (a throwing call answers `fallback`).
template <class F, class R = std::invoke_result_t<F>>
R PlugCall(F&& call, R fallback) {
  try {
    TFloatGuard fp;
    return call();
  } catch (...) {
    return fallback;
  }
}

template <class F>
tresult PlugCall(F&& call) {
  return PlugCall(std::forward<F>(call), tresult{kInternalError});
}

template <class F>
void PlugCallVoid(F&& call) {
  try {
    TFloatGuard fp;
    call();
  } catch (...) {
  }
}

}  // namespace qx::vst3
