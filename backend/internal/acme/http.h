// A small HTTPS client on libcurl for the ACME exchange: one easy handle per
// client (RAII), response headers kept with lower-case names.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backend/internal/core/context.h"
#include "backend/internal/core/status.h"

namespace kelpo::acme {

struct HTTPResponse {
  long status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;

  // First value of a header, or empty.
  std::string Header(const std::string& name) const;
  std::vector<std::string> Headers(const std::string& name) const;
};

struct HTTPOptions {
  std::string user_agent = "Kelpo/0.1";
  // Extra CA bundle; empty uses $SSL_CERT_FILE when set, else the system store.
  std::string ca_file;
  long timeout_secs = 30;
};

class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  // `method` is "GET", "HEAD" or "POST"; `content_type` only for POST.
  virtual core::Result<HTTPResponse> Do(const core::Context& ctx, const std::string& method, const std::string& url,
                                        const std::string& content_type, const std::string& body) = 0;
};

// The libcurl implementation.
std::unique_ptr<HTTPClient> NewCurlClient(HTTPOptions options);

// URLs of `Link: <url>;rel="<rel>"` headers.
std::vector<std::string> LinkURLs(const HTTPResponse& response, const std::string& rel);

}  // namespace kelpo::acme
