/*
 * Answers a request for one file by passing it through a fixed series of early exits: path
 * refusal, redirect, missing file, unchanged file, read error and bad range. Only a request that
 * survives them gets content, read whole into memory and then cut to the range asked for. The date
 * helpers work as a pair, since the Last-Modified value sent out is what a client returns for
 * comparison. The cache and route rules are separate functions of the path alone; ServeFile does
 * not apply them, so its caller has to. The only state kept between calls is a constant table.
 */
#include "backend/internal/httpapi/static_files.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <map>

#include "backend/internal/core/atomic_file.h"
#include "backend/internal/core/text.h"
#include "backend/internal/httpapi/core_paths.h"

namespace kelpo::httpapi {
namespace {

// Only a whole element counts: "/a/../b" is refused while "/a..b" passes. The first search merely
// spares ordinary paths the split.
bool ContainsDotDotElement(const std::string& path) {
  if (path.find("..") == std::string::npos) return false;
  for (const auto& elem : core::Split(path, '/')) {
    if (elem == "..") return true;
  }
  return false;
}

// Parses "bytes=a-b", "bytes=a-" or "bytes=-n" into [start, end); false when
// unsatisfiable. Several ranges are answered with the whole file.
enum class RangeResult { kNone, kOne, kBad };
// The outputs are written only for kOne, so the caller presets them to the whole file. With size
// 10, "bytes=2-4" gives [2, 5) and "bytes=-3" gives [7, 10). Another unit or malformed syntax is
// kBad, not ignored.
RangeResult ParseRange(const std::string& header, size_t size, size_t* start, size_t* end) {
  if (header.empty()) return RangeResult::kNone;
  if (!core::StartsWith(header, "bytes=")) return RangeResult::kBad;
  std::string spec = core::TrimSpace(header.substr(6));
  if (spec.find(',') != std::string::npos) return RangeResult::kNone;
  size_t dash = spec.find('-');
  if (dash == std::string::npos) return RangeResult::kBad;
  std::string a = core::TrimSpace(spec.substr(0, dash)), b = core::TrimSpace(spec.substr(dash + 1));
  auto number = [](const std::string& s, size_t* v) {
    // At most 18 digits always fit in 64 bits, so stoull cannot throw and adding one to the result
    // later cannot wrap.
    if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    *v = std::stoull(s);
    return true;
  };
  size_t x = 0, y = 0;
  if (a.empty()) {
    if (!number(b, &y) || y == 0) return RangeResult::kBad;
    // A suffix longer than the file means all of it: with size 10, "bytes=-50" starts at 0 instead
    // of wrapping below zero.
    if (y > size) y = size;
    *start = size - y;
    *end = size;
    return RangeResult::kOne;
  }
  // A start at or past the end cannot be satisfied, so an empty file refuses every range that
  // names a start.
  if (!number(a, &x) || x >= size) return RangeResult::kBad;
  *start = x;
  if (b.empty()) {
    *end = size;
  } else {
    // The last position in the header is inclusive and may lie past the end: with size 10,
    // "bytes=4-99" gives [4, 10), while "bytes=5-3" is refused.
    if (!number(b, &y) || y < x) return RangeResult::kBad;
    *end = y + 1 > size ? size : y + 1;
  }
  return RangeResult::kOne;
}

}  // namespace

std::string ContentTypeFor(const std::string& name) {
  static const std::map<std::string, std::string> kTypes = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".map", "application/json"},          {".svg", "image/svg+xml"},
      {".png", "image/png"},                 {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},               {".gif", "image/gif"},
      {".webp", "image/webp"},               {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},                {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},                  {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},         {".xml", "text/xml; charset=utf-8"},
      {".pdf", "application/pdf"},
  };
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a directory, as in "v1.2/readme", and is no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "application/octet-stream";
  auto it = kTypes.find(core::ToLower(name.substr(dot)));
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

std::string HttpDate(time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Text after "GMT" is refused, and on failure `*out` is left alone. The fields are read as UTC
// through timegm; mktime would shift them by the local zone.
bool ParseHttpDate(const std::string& text, time_t* out) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return false;
  *out = timegm(&tm);
  return true;
}

namespace {

// Without a slash, rfind returns npos and adding one wraps to 0, so the whole path is returned. A
// path ending in a slash gives an empty element.
std::string_view LastElement(std::string_view path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

std::string_view InterfaceCacheControl(std::string_view path) {
  return LastElement(path) == "index.html" ? "no-cache" : "public, max-age=31536000, immutable";
}

bool IsInterfaceRoute(std::string_view path) {
  // "/healthz/" must reach the router's redirect, not the interface.
  std::string_view trimmed = path;
  // The size test keeps "/" itself from becoming empty.
  if (trimmed.size() > 1 && trimmed.ends_with('/')) trimmed.remove_suffix(1);
  if (IsBackendPath(path) || IsBackendPath(trimmed)) return false;
  return LastElement(path).find('.') == std::string_view::npos;
}

void ServeFile(const Request& req, Response& res, const std::string& file_path) {
  if (ContainsDotDotElement(req.path)) {
    WriteText(res, 400, "invalid URL path");
    return;
  }
  // The query survives the redirect: "/app/index.html?x=1" leads to "/app/?x=1". Only the URL is
  // tested, so serving an index.html file for "/app/" does not redirect again.
  if (core::EndsWith(req.path, "/index.html")) {
    std::string target = req.path.substr(0, req.path.size() - std::string("index.html").size());
    if (!req.raw_query.empty()) target += "?" + req.raw_query;
    res.status = 301;
    SetHeader(res.headers, "Location", target);
    return;
  }
  struct stat st{};
  if (::stat(file_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    WriteNotFound(res);
    return;
  }
  const time_t mtime = st.st_mtime;
  SetHeader(res.headers, "Last-Modified", HttpDate(mtime));
  time_t since = 0;
  // Both sides are whole seconds, so a client that returns the Last-Modified value it was given
  // compares equal and gets 304. A date that does not parse is ignored and the file is sent.
  if (ParseHttpDate(HeaderValue(req.headers, "If-Modified-Since"), &since) && mtime <= since) {
    res.headers.erase("Content-Type");
    res.headers.erase("Content-Length");
    res.status = 304;
    res.body.clear();
    return;
  }
  auto data = core::ReadFile(file_path);
  if (!data.ok()) {
    WriteText(res, 500, "500 Internal Server Error");
    return;
  }
  const std::string& content = *data;
  SetHeader(res.headers, "Content-Type", ContentTypeFor(file_path));
  SetHeader(res.headers, "Accept-Ranges", "bytes");
  size_t start = 0, end = content.size();
  // Ranges are measured against the bytes actually read, not the earlier stat size, so headers and
  // body agree even if the file changed in between.
  switch (ParseRange(HeaderValue(req.headers, "Range"), content.size(), &start, &end)) {
    case RangeResult::kBad:
      SetHeader(res.headers, "Content-Range", "bytes */" + std::to_string(content.size()));
      WriteText(res, 416, "invalid range: failed to overlap");
      return;
    case RangeResult::kOne:
      res.status = 206;
      // `end` is exclusive but the header names the last byte sent: [2, 5) of 10 bytes becomes
      // "bytes 2-4/10".
      SetHeader(res.headers, "Content-Range", "bytes " + std::to_string(start) + "-" +
                                                  std::to_string(end - 1) + "/" + std::to_string(content.size()));
      res.body = content.substr(start, end - start);
      break;
    case RangeResult::kNone:
      res.status = 200;
      res.body = content;
      break;
  }
  // Set before the body is dropped, so HEAD reports the length that GET would send.
  SetHeader(res.headers, "Content-Length", std::to_string(res.body.size()));
  if (req.method == "HEAD") {
    res.body.clear();
    res.omit_body = true;
  }
}

}  // namespace kelpo::httpapi
