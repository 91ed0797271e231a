// The warning an installation behind a reverse proxy needs: the proxy's
// protection holds only if nobody can reach the service port directly.
#pragma once

#include <optional>
#include <string>

#include "backend/internal/config/config.h"

namespace kelpo::httpapi {

// One Chinese line when https_mode is "proxy", no TLS certificate and key
// files are present, and server.host is not a loopback address; none
// otherwise.
std::optional<std::string> ProxyExposureWarning(const config::Config& cfg);

}  // namespace kelpo::httpapi
