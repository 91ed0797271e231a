/*
 * Converts time points to and from RFC 3339 text and prints durations in units from hours down to
 * nanoseconds. Both time formatters share FormatBase, which splits a time into whole UTC seconds
 * and a nanosecond rest, and differ in whether they print that rest. Parsing checks the text field
 * by field, turns it into epoch seconds and applies the zone offset last. Output is always in UTC
 * with a "Z".
 */
#include "backend/internal/core/timefmt.h"

#include <cstdio>
#include <ctime>
#include <limits>

namespace kelpo::core {
namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Writes `v` as `n` decimal digits at `p`.
void PutDigits(char* p, long long v, int n) {
  // Fills from the right, so short values get leading zeros: 7 in two digits gives "07". Digits
  // beyond `n` are dropped.
  for (int i = n - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// Calendar arithmetic instead of gmtime_r and snprintf: lists format three
// times per row, thousands of rows at once.
std::string FormatBase(TimePoint t, long long* frac_ns) {
  // floor, not a cast, keeps the rest non-negative before 1970: -1 ns becomes second -1 plus
  // 999999999 ns.
  const auto secs = std::chrono::floor<seconds>(t);
  *frac_ns = duration_cast<nanoseconds>(t - secs).count();
  const auto days = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd{days};
  const int year = static_cast<int>(ymd.year());
  // The fixed template below has room for four year digits and no sign.
  if (year < 0 || year > 9999) {
    std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
  }
  // Seconds since midnight, 0 to 86399; 3661 gives 01:01:01 below.
  const long long of_day = (secs - days).count();
  std::string out = "0000-00-00T00:00:00";
  PutDigits(&out[0], year, 4);
  PutDigits(&out[5], static_cast<unsigned>(ymd.month()), 2);
  PutDigits(&out[8], static_cast<unsigned>(ymd.day()), 2);
  PutDigits(&out[11], of_day / 3600, 2);
  PutDigits(&out[14], of_day / 60 % 60, 2);
  PutDigits(&out[17], of_day % 60, 2);
  return out;
}

// Reads exactly `n` digits and checks the bounds itself; `out` is written only on success.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

}  // namespace

// The fraction is cut off, not rounded.
std::string FormatRFC3339(TimePoint t) {
  long long frac;
  return FormatBase(t, &frac) + "Z";
}

std::string FormatRFC3339Nano(TimePoint t) {
  long long frac;
  std::string out = FormatBase(t, &frac);
  if (frac > 0) {
    char f[10] = {'.'};
    PutDigits(f + 1, frac, 9);
    // Drops trailing zeros: 120000000 ns is written as ".12". The loop stops in time because frac
    // > 0 leaves a non-zero digit.
    int n = 10;
    while (f[n - 1] == '0') --n;
    out.append(f, static_cast<size_t>(n));
  }
  out += 'Z';
  return out;
}

std::optional<TimePoint> ParseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The size test comes before any direct index: 19 characters of date and time plus at least one
  // for the zone.
  if (!Digits(s, 0, 4, &y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &mo) || s[7] != '-' ||
      !Digits(s, 8, 2, &d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !Digits(s, 11, 2, &h) ||
      s[13] != ':' || !Digits(s, 14, 2, &mi) || s[16] != ':' || !Digits(s, 17, 2, &se)) {
    return std::nullopt;
  }
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  size_t pos = 19;
  long long frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int ndig = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are skipped, not rounded, which also keeps `frac` from overflowing.
      if (ndig < 9) {
        frac = frac * 10 + (s[pos] - '0');
        ++ndig;
      }
      ++pos;
    }
    if (ndig == 0) return std::nullopt;
    // Scales to nanoseconds: ".5" is read as 5 and becomes 500000000.
    for (int i = ndig; i < 9; ++i) frac *= 10;
  }
  long long offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, &om)) {
      return std::nullopt;
    }
    // Seconds east of UTC: "+08:00" gives 28800, which is subtracted below to get UTC.
    offset = (oh * 3600LL + om * 60LL) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  // timegm reads the fields as UTC, whatever the local time zone of the process.
  const long long epoch = static_cast<long long>(timegm(&tm)) - offset;
  // A TimePoint counts nanoseconds in 64 bits (about the years 1678 to 2262);
  // a time outside that cannot be represented.
  constexpr long long kMaxSeconds = std::numeric_limits<long long>::max() / 1000000000 - 1;
  // The limit is one second short of the full range, which leaves room for adding `frac`.
  if (epoch > kMaxSeconds || epoch < -kMaxSeconds) return std::nullopt;
  return TimePoint(seconds(epoch)) + nanoseconds(frac);
}

std::string FormatDuration(Duration d) {
  long long ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negating the smallest 64-bit value would overflow, so 1 is added before the negation and again
  // after it, as unsigned.
  unsigned long long u = ns < 0 ? static_cast<unsigned long long>(-(ns + 1)) + 1 : ns;
  // `digits` must be the number of zeros in `unit`, so that leading zeros survive: 1050 with unit
  // 1000 has the rest "050" and gives "1.05".
  auto frac_text = [](unsigned long long v, unsigned long long unit, int digits) {
    std::string whole = std::to_string(v / unit);
    unsigned long long rest = v % unit;
    if (rest == 0) return whole;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*llu", digits, rest);
    std::string f = buf;
    while (!f.empty() && f.back() == '0') f.pop_back();
    return whole + "." + f;
  };
  if (u < 1000ULL) return sign + std::to_string(u) + "ns";
  if (u < 1000000ULL) return sign + frac_text(u, 1000ULL, 3) + "µs";
  if (u < 1000000000ULL) return sign + frac_text(u, 1000000ULL, 6) + "ms";
  const unsigned long long sec_ns = 1000000000ULL;
  unsigned long long total_s = u / sec_ns;
  // Only the part within the minute; whole minutes and hours are added in front.
  std::string secs = frac_text(u % (60 * sec_ns), sec_ns, 9) + "s";
  if (total_s < 60) return sign + secs;
  unsigned long long mins = total_s / 60;
  if (mins < 60) return sign + std::to_string(mins) + "m" + secs;
  // Zero parts stay once a larger unit is shown: one hour gives "1h0m0s", and 3661.5 seconds give
  // "1h1m1.5s".
  return sign + std::to_string(mins / 60) + "h" + std::to_string(mins % 60) + "m" + secs;
}

}  // namespace kelpo::core
