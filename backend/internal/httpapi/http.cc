/*
 * Backs the shared request and response records with the steps that handlers and transports both
 * need. A target is split and decoded into path and query, headers go through one case-insensitive
 * multimap, and a body is read the same way whether it sits in memory or arrives through a source.
 * On the way out, the Write helpers set status, type and body together, while DrainBody turns a
 * streaming answer into a held one.
 */
#include "backend/internal/httpapi/http.h"

#include <algorithm>
#include <cctype>

namespace kelpo::httpapi {

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // The casts matter because tolower is undefined for negative values, which a plain char above
    // 0x7F can be. "Content-Type" and "content-type" are each not less than the other, so the map
    // treats them as one key.
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

std::string HeaderValue(const Headers& headers, std::string_view name) {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

void SetHeader(Headers& headers, std::string_view name, std::string value) {
  auto range = headers.equal_range(name);
  // Headers is a multimap, so emplace alone would add a second value beside the old ones.
  headers.erase(range.first, range.second);
  headers.emplace(std::string(name), std::move(value));
}

bool PercentDecode(std::string_view in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    // Both hex digits must exist: "%41" becomes "A", while "%4" or "%zz" fails and leaves `out`
    // holding what was decoded so far.
    if (i + 2 >= in.size() || !std::isxdigit(static_cast<unsigned char>(in[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
      return false;
    }
    out->push_back(static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16)));
    i += 2;
  }
  return true;
}

void Request::ParseTarget() {
  std::string_view t = target;
  size_t q = t.find('?');
  std::string_view raw_path = t.substr(0, q);
  raw_query = q == std::string_view::npos ? "" : std::string(t.substr(q + 1));
  // The split at "?" comes before decoding, so "/a%3Fb?x=1" gives path "/a?b" and query "x=1". A
  // malformed escape keeps the raw path instead of the partial decode.
  if (!PercentDecode(raw_path, &path)) path.assign(raw_path.data(), raw_path.size());
  if (path.empty()) path = "/";
}

std::string Request::Param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

core::Status ForEachBodyPiece(const Request& req, size_t piece,
                              const std::function<core::Status(std::string_view)>& sink) {
  if (req.body_source == nullptr) {
    const std::string_view body = req.body;
    // `piece` is the stride and must be above zero. An empty body never reaches the sink.
    for (size_t at = 0; at < body.size(); at += piece) {
      if (core::Status s = sink(body.substr(at, piece)); !s.ok()) return s;
    }
    return core::Status();
  }
  std::string chunk;
  for (;;) {
    chunk.clear();
    auto more = req.body_source->Next(&chunk);
    if (!more.ok()) return more.status();
    // The last piece may arrive together with false, so the chunk is delivered before the end is
    // checked.
    if (!chunk.empty()) {
      if (core::Status s = sink(chunk); !s.ok()) return s;
    }
    if (!*more) return core::Status();
  }
}

core::Result<std::string> ReadBodyUpTo(const Request& req, size_t max) {
  if (req.body_source == nullptr) return req.body.substr(0, max);
  std::string out;
  // A single Next may overshoot `max`, hence the trim after the loop.
  while (out.size() < max) {
    auto more = req.body_source->Next(&out);
    if (!more.ok()) return more.status();
    if (!*more) break;
  }
  if (out.size() > max) out.resize(max);
  return out;
}

core::Status DrainBody(Response& res) {
  if (!res.body_writer) return core::Status::OK();
  // The writer is moved out first, so the response no longer counts as streaming while its body
  // fills. On an error the body keeps the pieces already appended.
  const BodyWriter writer = std::move(res.body_writer);
  res.body_writer = nullptr;
  res.body.clear();
  return writer([&res](std::string_view piece) {
    res.body.append(piece);
    return core::Status::OK();
  });
}

void WriteJSON(Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  SetHeader(res.headers, "Content-Type", "application/json; charset=utf-8");
  // With `replace`, invalid UTF-8 in a string becomes U+FFFD; the default handler would throw.
  res.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void WriteText(Response& res, int status, std::string_view text) {
  res.status = status;
  SetHeader(res.headers, "Content-Type", "text/plain; charset=utf-8");
  res.body = std::string(text);
}

void WriteNotFound(Response& res) { WriteText(res, 404, "404 page not found"); }

std::string_view StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

}  // namespace kelpo::httpapi
