// GoogleTest support for tests over the simulated platform (header-only, so the library itself
// does not depend on GoogleTest).
//
//   class SnapshotTest : public platform_sim::SimTest {};  // fresh world before, audit after
//   TEST_F(SnapshotTest, ...) { auto& app = world().add_application(42); ... }
//
// A session timed by the world's virtual clock:
//   mac_native::Environment environment;
//   environment.steady = std::make_unique<platform_sim::VirtualClock>();
//
// Or, without the fixture: platform_sim::world().reset(); ...;
//   EXPECT_TRUE(platform_sim::finished_clean());
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform_sim/sim.h"

namespace platform_sim {

// Gives back everything the world holds and checks that nothing else is alive and that no fault
// (over-release, use after release, wrong argument) was recorded. Leaves a fresh, empty world.
inline ::testing::AssertionResult finished_clean() {
  std::string report = world().finish();
  if (report.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "platform objects at the end of the test:\n" << report;
}

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override { world().reset(); }
  void TearDown() override { EXPECT_TRUE(finished_clean()); }
  static World& world() { return platform_sim::world(); }
};

}  // namespace platform_sim
