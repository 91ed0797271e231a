// Transport-independent HTTP request and response records, shared by the
// router, the middleware, the handlers and every transport (the desktop web
// view and the network listener).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/internal/core/context.h"

namespace kelpo::httpapi {

struct CaseInsensitiveLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};
// Header names compare case-insensitively; a name may repeat.
using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;

// First value of a header, or "".
std::string HeaderValue(const Headers& headers, std::string_view name);
// Replaces every value of a header with one value.
void SetHeader(Headers& headers, std::string_view name, std::string value);

struct Request {
  std::string method;
  std::string target;     // as received: path plus optional "?query"
  std::string path;       // percent-decoded path
  std::string raw_query;  // without "?"
  Headers headers;
  std::string body;
  std::string remote_addr;  // "host:port" of the peer
  bool tls = false;         // arrived over TLS on the listener
  core::Context ctx = core::Context::Background();
  std::map<std::string, std::string> params;  // router path parameters

  // Fills path and raw_query from target.
  void ParseTarget();
  std::string Param(const std::string& name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // A HEAD answer keeps its Content-Length but carries no body.
  bool omit_body = false;
};

using Handler = std::function<void(Request&, Response&)>;
// Middleware runs around `next`; not calling it ends the chain.
using Middleware = std::function<void(Request&, Response&, const Handler& next)>;

// Answers `status` with a JSON body.
void WriteJSON(Response& res, int status, const nlohmann::json& body);
// Answers `status` with a plain-text body.
void WriteText(Response& res, int status, std::string_view text);
// The router's plain-text "404 page not found".
void WriteNotFound(Response& res);
// Text of an HTTP status code ("Not Found").
std::string_view StatusText(int status);
// Percent-decoding; false when an escape is malformed.
bool PercentDecode(std::string_view in, std::string* out);

}  // namespace kelpo::httpapi
