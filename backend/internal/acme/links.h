// RFC 8288 Link headers of ACME answers (alternate chains, the directory index).
#pragma once

#include <string>
#include <vector>

#include "backend/internal/httpclient/client.h"

namespace kelpo::acme {

// URLs of `Link: <url>;rel="<rel>"` headers, in order.
std::vector<std::string> LinkURLs(const httpclient::Response& response, const std::string& rel);

}  // namespace kelpo::acme
