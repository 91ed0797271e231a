// The guard of the setup wizard's helper routes.
#pragma once

#include "backend/internal/httpapi/http.h"
#include "backend/internal/httpapi/live_config.h"
#include "backend/internal/logging/logger.h"

namespace kelpo::httpapi {

// Only before setup is complete (else 409) and only for the operator at this
// machine (else 403, CheckLocalOperator).
Middleware AllowSetupRequest(const LiveConfig* config, logging::Logger* logger);

}  // namespace kelpo::httpapi
