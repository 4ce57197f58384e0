#pragma once

#include <cfenv>

namespace qx {

// Every call into a plug-in runs with all floating-point exceptions masked (x87 and SSE);
// the caller's environment, flags included, is restored afterwards.
class TFloatGuard {
 public:
  TFloatGuard() { feholdexcept(&env_); }
  ~TFloatGuard() { fesetenv(&env_); }
  TFloatGuard(const TFloatGuard&) = delete;
  TFloatGuard& operator=(const TFloatGuard&) = delete;

 private:
  fenv_t env_;
};

}  // namespace qx
