#pragma once

#include <gtest/gtest.h>

#include "Require.h"

namespace qx::testing {

// A fixture base holding one helper server (Xvfb, a private PulseAudio) for a whole test
// suite: started before its first test, stopped after its last. `Server` needs Ok().
template <class Server, class Base = ::testing::Test>
class SuiteServer : public Base {
 protected:
  static inline Server* server = nullptr;
  static void SetUpTestSuite() { server = new Server; }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
};

}  // namespace qx::testing
