/*
 * Looks parameters up by scanning the raw query on each call, without building a map; QueryValue
 * and ListLimit both rest on QueryParam.
 */
#include "backend/internal/httpapi/query.h"

#include <algorithm>
#include <charconv>

#include "backend/internal/httpapi/http.h"

namespace kelpo::httpapi {

std::string QueryValue(std::string_view raw_query, std::string_view name) {
  return QueryParam(raw_query, name).value_or("");
}

std::optional<std::string> QueryParam(std::string_view raw_query, std::string_view name) {
  while (!raw_query.empty()) {
    const size_t amp = raw_query.find('&');
    std::string pair(raw_query.substr(0, amp));
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    // Done before percent-decoding, so "a+b" gives "a b" while "a%2Bb" keeps its plus.
    std::replace(pair.begin(), pair.end(), '+', ' ');
    const size_t eq = pair.find('=');
    std::string key, value;
    // A name that cannot be decoded is skipped, and the scan goes on with the next pair.
    if (!PercentDecode(pair.substr(0, eq), &key) || key != name) continue;
    if (eq == std::string::npos) return "";
    if (!PercentDecode(pair.substr(eq + 1), &value)) return "";
    return value;
  }
  return std::nullopt;
}

int ListLimit(std::string_view raw_query) {
  const std::string raw = QueryValue(raw_query, "limit");
  if (raw.empty()) return 50;
  int n = 0;
  const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
  // The whole text must be a number that fits: "12x" stops early and "99999999999" overflows, so
  // both give 0.
  return ec == std::errc() && end == raw.data() + raw.size() ? n : 0;
}

}  // namespace kelpo::httpapi
