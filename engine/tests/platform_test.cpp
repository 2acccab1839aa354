/*
 * Tests that a KeepAwake started against a simulated audio system holds one activity while alive,
 * hands it over on move, ends the one it replaces on assignment, and throws a fatal error with no
 * activity left when the system refuses one.
 */
#include "vornix/engine/platform.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "vornix/base/fatal.hpp"
#include "vornix/host/sim.hpp"

namespace {

using vornix_engine::platform::KeepAwake;
namespace sim = vornix_host::sim;

TEST(KeepAwake, HoldsOneUserInitiatedLatencyCriticalActivityForItsLifetime) {
  sim::SimAudioSystem system;
  {
    KeepAwake keep_awake = KeepAwake::begin(system);
    EXPECT_EQ(system.live_activities(), 1u);
    EXPECT_EQ(system.last_activity_options(), std::optional<std::uint64_t>(1095233437695ull));
    EXPECT_EQ(system.last_activity_reason(),
              std::optional<std::string>("Live microphone processing"));

    // Moving hands the one activity over; only the last owner ends it.
    KeepAwake moved = std::move(keep_awake);
    EXPECT_EQ(system.live_activities(), 1u);
  }
  EXPECT_EQ(system.live_activities(), 0u);
}

TEST(KeepAwake, AssigningEndsTheActivityItReplaces) {
  sim::SimAudioSystem system;
  KeepAwake first = KeepAwake::begin(system);
  KeepAwake second = KeepAwake::begin(system);
  EXPECT_EQ(system.live_activities(), 2u);
  // Move-assigning ends the activity first held and takes over second's, so the two live
  // activities drop to one.
  first = std::move(second);
  EXPECT_EQ(system.live_activities(), 1u);
}

TEST(KeepAwake, AMissingTokenIsABrokenInvariant) {
  sim::SimAudioSystem system;
  // The simulated system now refuses to hand out a token, so begin has no activity to hold.
  system.set_activity_refused(true);
  try {
    KeepAwake::begin(system);
    FAIL() << "begin returned without a token";
  } catch (const vornix_base::FatalError& error) {
    EXPECT_STREQ(error.what(), "the keep-awake activity begins");
  }
  // After the refusal, no activity is left live.
  EXPECT_EQ(system.live_activities(), 0u);
}

}  // namespace
