/*
 * Checks that a snapshot outlives a replacement and that the release callback waits for the last
 * holder.
 */
#include "backend/internal/core/live_value.h"

#include <string>

#include <gtest/gtest.h>

namespace kelpo::core {
namespace {

TEST(LiveValue, ReadersKeepTheirSnapshotAndTheLastOneReleasesIt) {
  LiveValue<std::string> value("first");
  auto held = value.Get();
  int released = 0;
  value.Replace("second", [&] { ++released; });
  EXPECT_EQ(*held, "first");
  EXPECT_EQ(*value.Get(), "second");
  // The copy is a second holder, so resetting `held` alone must not release the value.
  auto copy = held;
  held.reset();
  EXPECT_EQ(released, 0) << "a reader still holds it";
  copy.reset();
  EXPECT_EQ(released, 1);

  // The callback belongs to the value being replaced, "second", not to "third".
  value.Replace("third", [&] { ++released; });
  EXPECT_EQ(released, 2) << "nobody held the second value";
  value.Replace("fourth");
  EXPECT_EQ(*value.Get(), "fourth");
}

}  // namespace
}  // namespace kelpo::core
