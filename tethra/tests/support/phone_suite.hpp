// A GoogleTest suite whose tests share one simulated phone. Test-only.
#pragma once

#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tethra/tests/support/phone_sim.hpp"

namespace tethra::testing {

// Starts the phone from `*Config` once for the suite; each test points USBMUXD_SOCKET_ADDRESS at it.
template <const nlohmann::json* Config>
class PhoneSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sim_ = new PhoneSim(*Config); }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override { ::setenv("USBMUXD_SOCKET_ADDRESS", sim_->address().c_str(), 1); }

  static inline PhoneSim* sim_ = nullptr;
};

}  // namespace tethra::testing
