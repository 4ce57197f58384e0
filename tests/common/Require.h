#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace qx::testing {

// CI sets CI=true: there a test must test what it says.
inline bool InCI() {
  const char* ci = std::getenv("CI");
  return ci && std::strcmp(ci, "true") == 0;
}

}  // namespace qx::testing

// A prerequisite of a test (a sound server, a display, a plug-in package). Missing, the test is
// skipped with the reason on a developer's machine, and fails in CI, where a skipped test would
// count as passed.
#define QX_REQUIRE(condition, reason)                                         \
  do {                                                                        \
    if (!(condition)) {                                                       \
      if (::qx::testing::InCI()) FAIL() << "missing in CI: " << reason;       \
      GTEST_SKIP() << reason;                                                 \
    }                                                                         \
  } while (0)
