/*
 * Checks the exact text of formatted times and records, including zones on both sides of UTC,
 * repeated attribute keys and broken UTF-8. Expected strings depend on the process-wide TZ
 * variable, which the fixture sets around each test.
 */
#include "backend/internal/logging/record.h"

#include <gtest/gtest.h>

#include "backend/internal/logging/test_support.h"

namespace kelpo::logging {
namespace {

using testing::Local;

class LogRecordTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::UseChinaStandardTime(); }
  // A test may change TZ for the whole process, so the pinned zone is put back for whatever runs
  // next.
  void TearDown() override { testing::UseChinaStandardTime(); }
};

TEST_F(LogRecordTest, LocalTimeWithTrimmedFractionAndOffset) {
  const core::TimePoint base = Local(2026, 12, 15, 14, 3, 5);
  EXPECT_EQ(FormatLocalTime(base + std::chrono::nanoseconds(123456789)), "2026-12-15T14:03:05.123456789+08:00");
  EXPECT_EQ(FormatLocalTime(base + std::chrono::milliseconds(500)), "2026-12-15T14:03:05.5+08:00");
  EXPECT_EQ(FormatLocalTime(base), "2026-12-15T14:03:05+08:00");

  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  // The instant is unchanged and only the zone differs: 14:03:05 at +08:00 is 06:03:05 in UTC.
  EXPECT_EQ(FormatLocalTime(base), "2026-12-15T06:03:05Z");
  ::setenv("TZ", "NST3:30", 1);  // a zone with a half-hour offset west of UTC
  ::tzset();
  // From 06:03:05 UTC, going back three and a half hours gives 02:33:05.
  EXPECT_EQ(FormatLocalTime(base), "2026-12-15T02:33:05-03:30");
}

TEST_F(LogRecordTest, LineHasTimeLevelMessageThenAttributesInOrder) {
  const core::TimePoint t = Local(2026, 1, 2, 3, 4, 5) + std::chrono::microseconds(250);
  const Attrs attrs{{"request_id", "r-1"}, {"status", 200}, {"ok", true}, {"detail", {{"b", 1}, {"a", 2}}},
                    {"status", 500}};
  // 250 microseconds print as ".000250000" and trim to ".00025"; the leading zeros must survive.
  // Both "status" attributes appear, which a JSON object built by key would not allow.
  EXPECT_EQ(FormatRecord(t, Level::kWarn, "请求完成 \"x\"", attrs),
            "{\"time\":\"2026-01-02T03:04:05.00025+08:00\",\"level\":\"WARN\",\"msg\":\"请求完成 \\\"x\\\"\","
            "\"request_id\":\"r-1\",\"status\":200,\"ok\":true,\"detail\":{\"b\":1,\"a\":2},\"status\":500}\n");
}

TEST_F(LogRecordTest, LevelsAndInvalidText) {
  const core::TimePoint t = Local(2026, 1, 2);
  EXPECT_NE(FormatRecord(t, Level::kInfo, "m", {}).find("\"level\":\"INFO\""), std::string::npos);
  EXPECT_NE(FormatRecord(t, Level::kError, "m", {}).find("\"level\":\"ERROR\""), std::string::npos);
  // Broken UTF-8 must not lose the record.
  const std::string line = FormatRecord(t, Level::kInfo, "bad \xff byte\nnext", {{"k", "\xc3"}});
  // The lone 0xFF byte becomes the three bytes EF BF BD, and the newline inside the message is
  // escaped.
  EXPECT_NE(line.find("\"msg\":\"bad \xef\xbf\xbd byte\\nnext\""), std::string::npos) << line;
  EXPECT_EQ(line.back(), '\n');
  // The terminator must be the sole raw newline, or one record would read as two lines.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
}

}  // namespace
}  // namespace kelpo::logging
