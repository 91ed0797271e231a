/*
 * Provides the text forms that request signing depends on: percent-encoding, sorted queries,
 * encoded paths, normalised headers and UTC timestamps. The signer and the server must arrive at
 * the same bytes, so the order and encoding chosen here are part of the result. CanonicalRequest
 * joins pieces that its caller has already encoded, while SortedHeaders gives it and
 * SignedHeaderNames one common header order. Query parsing and the splitting of base URLs work in
 * the other direction.
 */
#include "backend/internal/dnsprovider/canonical.h"

#include <algorithm>
#include <ctime>

#include "backend/internal/core/text.h"

namespace kelpo::dnsprovider {
namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The buffer must hold the longest pattern in use, 20 characters plus the terminator; strftime
// returns 0 when the text does not fit, which would give an empty string.
std::string Format(core::TimePoint t, const char* pattern) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

// Header values are compared with their surrounding blanks removed and inner runs collapsed.
std::string CanonicalValue(std::string_view value) {
  std::string out;
  bool space = false;
  for (char c : core::TrimSpace(value)) {
    if (c == ' ' || c == '\t') {
      space = true;
      continue;
    }
    // A run of blanks becomes one space, written only when another character follows: "a \t b"
    // becomes "a b".
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// Names are lowered before sorting, as the order is by lower-case name. The stable sort keeps
// headers with equal names in their given order.
Params SortedHeaders(const Params& headers) {
  Params sorted;
  for (const auto& [name, value] : headers) sorted.emplace_back(core::ToLower(name), CanonicalValue(value));
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return sorted;
}

}  // namespace

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Taken as unsigned so that bytes of 0x80 and above index the hex table correctly: "é" in UTF-8
  // becomes "%C3%A9". A space becomes "%20", not '+'.
  for (unsigned char c : text) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A '%' without two hex digits after it is kept literally, so "%4" and "%zz" come back
    // unchanged while "%41" gives "A". A '+' is not turned into a space.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string CanonicalQuery(const Params& params) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(params.size());
  for (const auto& [k, v] : params) encoded.emplace_back(PercentEncode(k), PercentEncode(v));
  // Sorting follows encoding because the order can differ: raw "a-" comes before "a/", but "a%2F"
  // comes before "a-". Equal names are ordered by value.
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [k, v] : encoded) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

// Splits before decoding, so an encoded '&' or '=' stays inside its name or value. "a=1&b&&c=x=y"
// gives a=1, b with an empty value, and c with "x=y".
Params ParseQuery(std::string_view query) {
  Params out;
  for (const std::string& pair : core::Split(query, '&')) {
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    if (eq == std::string::npos) {
      out.emplace_back(PercentDecode(pair), "");
    } else {
      out.emplace_back(PercentDecode(pair.substr(0, eq)), PercentDecode(pair.substr(eq + 1)));
    }
  }
  return out;
}

// Encodes each segment and keeps the slashes, so "/a b/" becomes "/a%20b/". It expects an
// unencoded path: an existing "%20" would become "%2520".
std::string CanonicalPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string out;
  for (size_t i = 0; i < path.size();) {
    const size_t slash = path.find('/', i);
    const size_t end = slash == std::string_view::npos ? path.size() : slash;
    out += PercentEncode(path.substr(i, end - i));
    if (slash == std::string_view::npos) break;
    out += '/';
    i = slash + 1;
  }
  return out;
}

std::string SignedHeaderNames(const Params& headers) {
  std::string out;
  for (const auto& [name, value] : SortedHeaders(headers)) {
    if (!out.empty()) out += ';';
    out += name;
  }
  return out;
}

std::string CanonicalRequest(const CanonicalInput& input) {
  std::string headers;
  // Each header line ends in a newline and another follows the block, which leaves the blank line
  // the format requires before the list of signed names.
  for (const auto& [name, value] : SortedHeaders(input.headers)) headers += name + ":" + value + "\n";
  return input.method + "\n" + input.canonical_uri + "\n" + input.canonical_query + "\n" + headers + "\n" +
         SignedHeaderNames(input.headers) + "\n" + input.payload_hash;
}

// SigV4Signature takes the first eight characters as the date, so the pattern has to begin with
// year, month and day.
std::string CompactUTC(core::TimePoint t) { return Format(t, "%Y%m%dT%H%M%SZ"); }
std::string ISO8601UTC(core::TimePoint t) { return Format(t, "%Y-%m-%dT%H:%M:%SZ"); }
std::string DateUTC(core::TimePoint t) { return Format(t, "%Y-%m-%d"); }
int64_t UnixSeconds(core::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

URLParts SplitBaseURL(const std::string& url) {
  URLParts parts;
  const size_t scheme_end = url.find("://");
  const size_t host_start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  const size_t path_start = url.find('/', host_start);
  parts.origin = url.substr(0, path_start);
  std::string authority = url.substr(host_start, path_start == std::string::npos ? std::string::npos
                                                                                 : path_start - host_start);
  const std::string scheme = core::ToLower(url.substr(0, host_start == 0 ? 0 : scheme_end));
  // Only the scheme's own default port is dropped, because clients commonly leave it out of the
  // Host header. Any other port stays, as does every port when the URL has no scheme.
  if ((scheme == "https" && core::EndsWith(authority, ":443")) || (scheme == "http" && core::EndsWith(authority, ":80"))) {
    authority = authority.substr(0, authority.rfind(':'));
  }
  parts.host = core::ToLower(authority);
  parts.path = path_start == std::string::npos ? "" : url.substr(path_start);
  while (!parts.path.empty() && parts.path.back() == '/') parts.path.pop_back();
  return parts;
}

}  // namespace kelpo::dnsprovider
