/*
 * Checks that stored times survive writing and reading, and that the other accepted text forms
 * mean the same instant.
 */
#include "backend/internal/database/dbtime.h"

#include <gtest/gtest.h>

#include "backend/internal/core/timefmt.h"

namespace kelpo::database {
namespace {

TEST(DBTimeTest, StorageFormRoundTrips) {
  const core::TimePoint whole = *core::ParseRFC3339("2026-03-04T05:06:07Z");
  EXPECT_EQ(FormatSQLiteTime(whole), "2026-03-04 05:06:07 +0000 UTC");
  const core::TimePoint frac = *core::ParseRFC3339("2026-03-04T05:06:07.1205Z");
  EXPECT_EQ(FormatSQLiteTime(frac), "2026-03-04 05:06:07.1205 +0000 UTC");
  EXPECT_EQ(ParseDBTime(FormatSQLiteTime(frac)), frac);
  // A single nanosecond needs all eight leading zeros of the fraction; losing them would turn it
  // into a tenth of a second.
  const core::TimePoint nanos = *core::ParseRFC3339("1999-12-31T23:59:59.000000001Z");
  EXPECT_EQ(ParseDBTime(FormatSQLiteTime(nanos)), nanos);
}

TEST(DBTimeTest, ReadsOtherForms) {
  const core::TimePoint want = *core::ParseRFC3339("2026-03-04T05:06:07Z");
  for (const char* text : {"2026-03-04 05:06:07", "2026-03-04T05:06:07Z", "2026-03-04 05:06:07+00:00",
                           "2026-03-04 07:06:07 +0200", "2026-03-04T07:06:07+02:00"}) {
    EXPECT_EQ(ParseDBTime(text), want) << text;
  }
  EXPECT_EQ(ParseDBTime("2026-03-04"), *core::ParseRFC3339("2026-03-04T00:00:00Z"));
  // The rejections come from different checks: no digits, month 13, a time without seconds, and a
  // zone name other than UTC.
  for (const char* bad : {"", "yesterday", "2026-13-01 00:00:00", "2026-03-04 05:06", "2026-03-04 05:06:07 CET"}) {
    EXPECT_FALSE(ParseDBTime(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace kelpo::database
