// Transport-independent HTTP request and response records, shared by the
// router, the middleware, the handlers and every transport (the desktop web
// view and the network listener).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/internal/core/context.h"
#include "backend/internal/core/status.h"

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

// The body of a request that is still arriving, pulled by the handler that
// reads it: an upload is parsed as it streams in and never held whole.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Appends the next piece of the body to `out`; false when the body has
  // ended (the last piece may come with it). An error when the transfer
  // failed or the body passed its limit.
  virtual core::Result<bool> Next(std::string* out) = 0;
};

struct Request {
  std::string method;
  std::string target;     // as received: path plus optional "?query"
  std::string path;       // percent-decoded path
  std::string raw_query;  // without "?"
  Headers headers;
  std::string body;  // the whole body, unless body_source is set
  // Set by a transport that streams the body; `body` is then empty.
  std::shared_ptr<BodySource> body_source;
  std::string remote_addr;  // "host:port" of the peer
  bool tls = false;         // arrived over TLS on the listener
  core::Context ctx = core::Context::Background();
  std::map<std::string, std::string> params;  // router path parameters

  // Fills path and raw_query from target.
  void ParseTarget();
  std::string Param(const std::string& name) const;
};

// Takes the pieces of a body that is written as it is made.
using BodySink = std::function<core::Status(std::string_view)>;
// Writes a whole body into the sink; an error from the sink (the client went
// away) ends it. Runs on the handler's thread after the handler returned.
using BodyWriter = std::function<core::Status(const BodySink&)>;

struct Response {
  int status = 200;
  Headers headers;
  std::string body;  // the whole body, unless body_source or body_writer is set
  // Set by a transport that streams the body; `body` is then empty.
  std::shared_ptr<BodySource> body_source;
  // Set by a handler whose answer is too large to hold: the transport sends
  // what it writes as it comes (the listener in chunks), and `body` is empty.
  BodyWriter body_writer;
  // A HEAD answer keeps its Content-Length but carries no body.
  bool omit_body = false;
};

using Handler = std::function<void(Request&, Response&)>;
// Middleware runs around `next`; not calling it ends the chain.
using Middleware = std::function<void(Request&, Response&, const Handler& next)>;

// Calls `sink` with the body piece by piece (pieces of at most `piece` bytes
// of `body`, or what `body_source` yields), stopping at the first error.
core::Status ForEachBodyPiece(const Request& req, size_t piece,
                              const std::function<core::Status(std::string_view)>& sink);
// The body as one text, read no further than `max` bytes (so a caller that
// checks a limit sees that it was passed without holding the rest).
core::Result<std::string> ReadBodyUpTo(const Request& req, size_t max);

// Runs a response's body writer into its `body` (for a transport that sends
// whole bodies); nothing to do without one.
core::Status DrainBody(Response& res);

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
