// The shared Pebble pair as a GoogleTest suite fixture.
#pragma once

#include <gtest/gtest.h>

#include "backend/internal/acme/pebble_servers.h"

namespace kelpo::acme::testing {

// One Pebble pair per test suite, shared by its cases.
class PebbleSuite : public ::testing::Test {
 protected:
  // A second root gives every certificate an alternate chain.
  static void SetUpTestSuite() { servers_ = new PebbleServers({"PEBBLE_ALTERNATE_ROOTS=1"}); }
  static void TearDownTestSuite() {
    delete servers_;
    servers_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(servers_->ok()) << servers_->failure(); }
  static inline PebbleServers* servers_ = nullptr;
};

}  // namespace kelpo::acme::testing
