/*
 * Builds the text of one log record: the local time with its offset, the level name, the message
 * and then the attributes. FormatRecord assembles the line and uses Dump for whatever needs JSON
 * escaping.
 */
#include "backend/internal/logging/record.h"

#include <cstdio>
#include <ctime>
#include <cstdlib>

namespace kelpo::logging {
namespace {

// Invalid UTF-8 in a message must not lose the record: it becomes U+FFFD.
std::string Dump(const nlohmann::ordered_json& v) {
  // An indent of -1 gives compact single-line output, and the false leaves non-ASCII text
  // unescaped.
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  // Reached only by a value cast from outside the enumeration.
  return "INFO";
}

std::string FormatLocalTime(core::TimePoint t) {
  // Floor rounds towards the past, so the fraction is never negative, even for times before 1970.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const long long frac = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  // The fraction is non-zero here, so trimming stops at a digit: 500000000 ns gives ".500000000",
  // then ".5". A whole second gets no fraction.
  if (frac > 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", frac);
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  const long offset = tm.tm_gmtoff;
  if (offset == 0) return out + "Z";
  // The sign is printed separately, so the arithmetic uses the magnitude: -12600 seconds gives 210
  // minutes, hence "-03:30".
  const long abs_min = std::labs(offset) / 60;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+', abs_min / 60, abs_min % 60);
  return out + buf;
}

std::string FormatRecord(core::TimePoint t, Level level, std::string_view msg, const Attrs& attrs) {
  // Built by hand so attributes keep their order, repeated keys included.
  std::string line = "{\"time\":\"" + FormatLocalTime(t) + "\",\"level\":\"" + std::string(LevelName(level)) +
                     "\",\"msg\":" + Dump(std::string(msg));
  for (const Attr& a : attrs) {
    line += ',';
    line += Dump(a.key);
    line += ':';
    line += Dump(a.value);
  }
  line += "}\n";
  return line;
}

}  // namespace kelpo::logging
