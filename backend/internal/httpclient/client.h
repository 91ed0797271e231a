// The one outbound HTTP client of the program (ACME, DNS provider APIs, the
// mail API): request and response values, a deadline and cancellation from
// the Context, a cap on the response body, no redirects unless asked, TLS
// verification always on, and error texts that never carry a secret.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend/internal/core/context.h"
#include "backend/internal/core/status.h"

namespace kelpo::httpclient {

// "Kelpo/<version>".
std::string DefaultUserAgent();

struct Request {
  std::string method = "GET";  // any token; HEAD sends no body and reads none
  std::string url;             // https://, or http:// to a loopback host only
  // Sent in order; a value never appears in an error text or log.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent when non-empty or when the method is POST, PUT or PATCH
  // Whole-request limit, also bounded by the context's deadline; zero means
  // the context's deadline alone.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // A larger body fails the request instead of being cut.
  size_t max_response_bytes = 8u << 20;
  // Redirects (to https only, at most five) are followed only when asked.
  bool follow_redirects = false;
};

struct Response {
  long status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;

  // First value of a header (lower-case name), or "".
  std::string Header(const std::string& name) const;
  std::vector<std::string> Headers(const std::string& name) const;
};

struct Options {
  std::string user_agent = DefaultUserAgent();
  // Extra trusted roots (PEM file); empty uses $SSL_CERT_FILE when set, else
  // the system store.
  std::string ca_file;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
};

class Client {
 public:
  virtual ~Client() = default;
  // Transport failures only: any HTTP status is a response. Errors are of kind
  // kCanceled / kDeadlineExceeded when the context or timeout ended the
  // request, kInvalidArgument for a refused URL, kUnavailable otherwise.
  virtual core::Result<Response> Do(const core::Context& ctx, const Request& request) = 0;
};

// The cause of every "response body over the cap" failure, recognisable with
// `status.Contains(BodyTooLarge())`.
const core::Status& BodyTooLarge();

// The libcurl client; safe to use from several threads (connections are
// reused through a small pool of handles).
std::unique_ptr<Client> NewClient(Options options = {});

// The URL as it may appear in a message: scheme, host, port and path only
// (user information, query and fragment removed, since they can carry
// credentials or signatures).
std::string RedactURL(const std::string& url);

}  // namespace kelpo::httpclient
