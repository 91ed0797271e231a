/*
 * Pins the text forms of times and durations to fixed examples and to the C library. Formatting
 * and parsing are checked against each other on one instant, then the formatter's calendar digits
 * are compared with gmtime_r. The remaining cases cover the limits of the time range and Go's
 * duration style.
 */
#include "backend/internal/core/timefmt.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>

namespace kelpo::core {
namespace {

using namespace std::chrono;

TEST(TimeFormat, RoundTripAndOffsets) {
  TimePoint t = TimePoint(seconds(1767225600)) + nanoseconds(120000000);
  EXPECT_EQ(FormatRFC3339(t), "2026-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(t), "2026-01-01T00:00:00.12Z");
  EXPECT_EQ(ParseRFC3339("2026-01-01T00:00:00.12Z"), t);
  // 08:00 at offset +08:00 is midnight UTC, so the offset has to be subtracted to reach the same
  // instant.
  EXPECT_EQ(ParseRFC3339("2026-01-01T08:00:00.12+08:00"), t);
  EXPECT_FALSE(ParseRFC3339("2026-01-01 00:00").has_value());
  EXPECT_FALSE(ParseRFC3339("2026-13-01T00:00:00Z").has_value());
  EXPECT_FALSE(ParseRFC3339("2026-01-01T00:00:00Zjunk").has_value());
}

// The calendar arithmetic agrees with gmtime_r across leap days, year ends,
// the epoch and fractions of every length.
TEST(TimeFormat, CalendarDigitsAgreeWithGmtime) {
  // Among these, 951782400 and 951868799 are the first and last second of 2000-02-29, and
  // 1767225599 is the second before 2026 begins.
  const long long seconds_at[] = {0, 951782400, 951868799, 1767225599, 4102444800, 86399, 1709164800};
  const long long fractions[] = {0, 1, 120000000, 999999999, 500};
  for (long long at : seconds_at) {
    std::time_t tt = static_cast<std::time_t>(at);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char want[64];
    std::snprintf(want, sizeof want, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    for (long long frac : fractions) {
      const TimePoint t = TimePoint(seconds(at)) + nanoseconds(frac);
      std::string nano = want;
      // A zero fraction is left out, since trimming its zeros would leave a bare dot. 120000000
      // becomes ".120000000" and then ".12", while 500 becomes ".0000005".
      if (frac > 0) {
        char f[32];
        std::snprintf(f, sizeof f, ".%09lld", frac);
        std::string text = f;
        while (text.back() == '0') text.pop_back();
        nano += text;
      }
      EXPECT_EQ(FormatRFC3339(t), std::string(want) + "Z") << at;
      EXPECT_EQ(FormatRFC3339Nano(t), nano + "Z") << at << " " << frac;
    }
  }
}

TEST(TimeFormat, TimesBeyondTheRepresentableRangeAreRefused) {
  // A signed 64-bit nanosecond count from 1970 reaches roughly from 1677 to 2262, so years 4050
  // and 1600 must yield no value rather than a wrapped one.
  EXPECT_FALSE(ParseRFC3339("4050-06-01T08:00:00.123456789+08:00").has_value());
  EXPECT_FALSE(ParseRFC3339("1600-01-01T00:00:00Z").has_value());
  EXPECT_TRUE(ParseRFC3339("2262-01-01T00:00:00.999999999Z").has_value());
  EXPECT_TRUE(ParseRFC3339("1678-12-31T00:00:00Z").has_value());
}

TEST(TimeFormat, DurationsLikeGo) {
  EXPECT_EQ(FormatDuration(seconds(10)), "10s");
  EXPECT_EQ(FormatDuration(minutes(2)), "2m0s");
  EXPECT_EQ(FormatDuration(minutes(90)), "1h30m0s");
  EXPECT_EQ(FormatDuration(milliseconds(1500)), "1.5s");
  EXPECT_EQ(FormatDuration(milliseconds(250)), "250ms");
  EXPECT_EQ(FormatDuration(Duration(0)), "0s");
  EXPECT_EQ(FormatDuration(seconds(900)), "15m0s");
}

}  // namespace
}  // namespace kelpo::core
