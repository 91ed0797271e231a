/*
 * Checks formatting and parsing against each other around one fixed instant, then the limits of
 * the time range and the duration text.
 */
#include "backend/internal/core/timefmt.h"

#include <gtest/gtest.h>

namespace kelpo::core {
namespace {

using namespace std::chrono;

TEST(TimeFormat, RoundTripAndOffsets) {
  TimePoint t = TimePoint(seconds(1767225600)) + nanoseconds(120000000);
  EXPECT_EQ(FormatRFC3339(t), "2026-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(t), "2026-01-01T00:00:00.12Z");
  EXPECT_EQ(ParseRFC3339("2026-01-01T00:00:00.12Z"), t);
  // The same instant written in another zone must parse to an equal time point.
  EXPECT_EQ(ParseRFC3339("2026-01-01T08:00:00.12+08:00"), t);
  // These three fail for different reasons: too short, month out of range, and trailing text after
  // the zone.
  EXPECT_FALSE(ParseRFC3339("2026-01-01 00:00").has_value());
  EXPECT_FALSE(ParseRFC3339("2026-13-01T00:00:00Z").has_value());
  EXPECT_FALSE(ParseRFC3339("2026-01-01T00:00:00Zjunk").has_value());
}

TEST(TimeFormat, TimesBeyondTheRepresentableRangeAreRefused) {
  EXPECT_FALSE(ParseRFC3339("4050-06-01T08:00:00.123456789+08:00").has_value());
  EXPECT_FALSE(ParseRFC3339("1600-01-01T00:00:00Z").has_value());
  // The fraction is added after the range check on whole seconds, so a full fraction close to the
  // upper limit must still fit.
  EXPECT_TRUE(ParseRFC3339("2262-01-01T00:00:00.999999999Z").has_value());
  EXPECT_TRUE(ParseRFC3339("1678-12-31T00:00:00Z").has_value());
}

TEST(TimeFormat, DurationsLikeGo) {
  EXPECT_EQ(FormatDuration(seconds(10)), "10s");
  EXPECT_EQ(FormatDuration(minutes(2)), "2m0s");
  EXPECT_EQ(FormatDuration(minutes(90)), "1h30m0s");
  // Fractions appear only when non-zero, and durations below one second switch to a smaller unit.
  EXPECT_EQ(FormatDuration(milliseconds(1500)), "1.5s");
  EXPECT_EQ(FormatDuration(milliseconds(250)), "250ms");
  EXPECT_EQ(FormatDuration(Duration(0)), "0s");
  EXPECT_EQ(FormatDuration(seconds(900)), "15m0s");
}

}  // namespace
}  // namespace kelpo::core
