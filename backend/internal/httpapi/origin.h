// The origin named by an "Origin" or "Referer" header.
#pragma once

#include <string>

namespace kelpo::httpapi {

// Scheme and host[:port] of an absolute URL; false when it has no host.
bool SplitOrigin(const std::string& url, std::string* scheme, std::string* host);

}  // namespace kelpo::httpapi
