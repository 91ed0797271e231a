/*
 * Turns an instant into local date and time texts. The zone function gives the offset for that
 * instant, the offset is added to the UTC time, and the sum is split into calendar fields for
 * printing.
 */
#include "backend/internal/notification/local_time.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>

namespace kelpo::notification {
namespace {

struct Civil {
  int year, month, day, hour, minute, second;
  unsigned weekday;  // 0 = Sunday
};

Civil ToCivil(core::TimePoint t, std::chrono::seconds offset) {
  using namespace std::chrono;
  // Shifting before the split lets the date roll over: 17:00 UTC on 2 March at +8h becomes 01:00
  // on 3 March. Floor rounds down also before 1970, so the time of day never turns negative.
  const auto local = floor<seconds>(t) + offset;
  const auto day = floor<days>(local);
  const year_month_day ymd{sys_days(day.time_since_epoch())};
  const hh_mm_ss<seconds> hms{local - day};
  return Civil{static_cast<int>(ymd.year()),
               static_cast<int>(static_cast<unsigned>(ymd.month())),
               static_cast<int>(static_cast<unsigned>(ymd.day())),
               static_cast<int>(hms.hours().count()),
               static_cast<int>(hms.minutes().count()),
               static_cast<int>(hms.seconds().count()),
               weekday{sys_days(day.time_since_epoch())}.c_encoding()};
}

}  // namespace

std::chrono::seconds SystemUTCOffset(core::TimePoint t) {
  const time_t tt = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  struct tm tm {};
  // If the conversion fails, the texts fall back to UTC.
  if (localtime_r(&tt, &tm) == nullptr) return std::chrono::seconds(0);
  return std::chrono::seconds(tm.tm_gmtoff);
}

UTCOffsetFn FixedUTCOffset(std::chrono::seconds offset) {
  return [offset](core::TimePoint) { return offset; };
}

std::string FormatLocalDateTime(core::TimePoint t, const UTCOffsetFn& zone) {
  const Civil c = ToCivil(t, zone(t));
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute,
                c.second);
  return buf;
}

std::string FormatMailDate(core::TimePoint t, const UTCOffsetFn& zone) {
  // Fixed English names, independent of the locale; the index 0 is Sunday, as in the weekday
  // field.
  static constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Asked once, so the printed offset is the one the clock fields were computed with.
  const std::chrono::seconds offset = zone(t);
  const Civil c = ToCivil(t, offset);
  // The sign is printed separately, so the division works on a positive number: -19800 seconds
  // give 330 minutes and "-0530". Seconds below a full minute are dropped.
  const long minutes = std::labs(static_cast<long>(offset.count())) / 60;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", kWeekdays[c.weekday], c.day,
                kMonths[c.month - 1], c.year, c.hour, c.minute, c.second, offset.count() < 0 ? '-' : '+',
                minutes / 60, minutes % 60);
  return buf;
}

}  // namespace kelpo::notification
