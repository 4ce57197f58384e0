#pragma once

#include <cstdlib>
#include <string>

namespace qx::testing {

// Makes the test plug-ins loaded from now on misbehave (QXTEST_FAULT, see
// tests/plugins/qxtest_vst2.c) until it goes. A sanitizer build's effect process would turn
// the plug-in's segmentation fault into an ordinary exit; it is told to leave the signal be,
// so both builds see the same crash.
class FaultEnv {
 public:
  explicit FaultEnv(const std::string& fault, int after = 20) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    savedAsan_ = asan ? asan : "";
    hadAsan_ = asan != nullptr;
    setenv("QXTEST_FAULT", fault.c_str(), 1);
    setenv("QXTEST_FAULT_AFTER", std::to_string(after).c_str(), 1);
    setenv("ASAN_OPTIONS", (savedAsan_ + (savedAsan_.empty() ? "" : ":") + "handle_segv=0").c_str(), 1);
  }
  ~FaultEnv() {
    unsetenv("QXTEST_FAULT");
    unsetenv("QXTEST_FAULT_AFTER");
    if (hadAsan_) {
      setenv("ASAN_OPTIONS", savedAsan_.c_str(), 1);
    } else {
      unsetenv("ASAN_OPTIONS");
    }
  }
  FaultEnv(const FaultEnv&) = delete;
  FaultEnv& operator=(const FaultEnv&) = delete;

 private:
  std::string savedAsan_;
  bool hadAsan_ = false;
};

}  // namespace qx::testing
