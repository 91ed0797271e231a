/*
 * Converts between time points and the date-time text kept in the databases. Formatting writes one
 * fixed UTC form; parsing walks a position through date, optional time, optional fraction and
 * optional zone, and returns nothing as soon as a part does not fit. Text produced by the
 * formatter for four-digit years reads back to the same nanosecond.
 */
#include "backend/internal/database/dbtime.h"

#include <chrono>
#include <cstdio>

namespace kelpo::database {
namespace {

// Reads exactly n digits and checks the length first, so callers may pass a position near the end.
// The output is written only on success.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::string FormatSQLiteTime(core::TimePoint t) {
  using namespace std::chrono;
  // Rounding down, not toward zero, keeps the time of day non-negative before 1970: one second
  // before the epoch becomes 1969-12-31 and 23:59:59.
  const auto day = floor<days>(t);
  const year_month_day ymd(day);
  const hh_mm_ss<nanoseconds> hms(t - day);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02lld:%02lld:%02lld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long long>(hms.hours().count()), static_cast<long long>(hms.minutes().count()),
                static_cast<long long>(hms.seconds().count()));
  std::string out(buf);
  if (const long long ns = hms.subseconds().count(); ns != 0) {
    // Padding to nine digits keeps leading zeros: 120500000 ns gives ".120500000", then ".1205".
    // The trimming loop ends at a non-zero digit, because zero was excluded above.
    std::snprintf(buf, sizeof buf, ".%09lld", ns);
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  return out + " +0000 UTC";
}

std::optional<core::TimePoint> ParseDBTime(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h = 0, mi = 0, sec = 0;
  // The length test must come before the fixed positions 4 and 7 are read.
  if (!Digits(s, 0, 4, &y) || s.size() < 10 || s[4] != '-' || !Digits(s, 5, 2, &mo) || s[7] != '-' ||
      !Digits(s, 8, 2, &d)) {
    return std::nullopt;
  }
  size_t pos = 10;
  int64_t nanos = 0;
  // A "+" right after the separator starts a zone, not a time, so "2026-03-04 +0000 UTC" is
  // midnight.
  if (pos < s.size() && (s[pos] == ' ' || s[pos] == 'T') && pos + 1 < s.size() && s[pos + 1] != '+') {
    if (s.size() < pos + 9 || !Digits(s, pos + 1, 2, &h) || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, &mi) ||
        s[pos + 6] != ':' || !Digits(s, pos + 7, 2, &sec)) {
      return std::nullopt;
    }
    pos += 9;
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      int n = 0;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        // Digits past the ninth are consumed but dropped, without rounding. For ".1205" this gives
        // 1205, and five more multiplications by ten make 120500000.
        if (n < 9) nanos = nanos * 10 + (s[pos] - '0'), ++n;
        ++pos;
      }
      if (n == 0) return std::nullopt;
      for (; n < 9; ++n) nanos *= 10;
    }
  }
  // Zone: none (UTC), "Z", "+0000 UTC", "+00:00" and other numeric offsets.
  if (pos < s.size() && s[pos] == ' ') ++pos;
  int64_t offset_minutes = 0;
  if (pos < s.size()) {
    if (s[pos] == 'Z') {
      ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
      const int sign = s[pos] == '-' ? -1 : 1;
      int oh, om;
      if (!Digits(s, pos + 1, 2, &oh)) return std::nullopt;
      size_t mpos = pos + 3;
      if (mpos < s.size() && s[mpos] == ':') ++mpos;
      if (!Digits(s, mpos, 2, &om)) return std::nullopt;
      // The sign covers hours and minutes alike. "+0200" is 120, which is subtracted at the end,
      // so 07:06:07 becomes 05:06:07 UTC.
      offset_minutes = sign * (oh * 60 + om);
      pos = mpos + 2;
    } else {
      return std::nullopt;
    }
    const std::string_view rest = s.substr(pos);
    if (!rest.empty() && rest != " UTC") return std::nullopt;
  }
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // Rejects impossible dates such as February 30, and also second 60, so leap seconds are not
  // accepted.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  const core::TimePoint t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) + nanoseconds(nanos);
  return t - minutes(offset_minutes);
}

}  // namespace kelpo::database
