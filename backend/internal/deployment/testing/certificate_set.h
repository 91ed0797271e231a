// A certificate set for a.example.com under a fresh throw-away CA, made with
// the openssl command in `dir` (which must exist): the deployable files.
#pragma once

#include <string>

#include "backend/internal/deployment/plan.h"

namespace kelpo::deployment::testing {

Artifact MakeCertificateSet(const std::string& dir);

}  // namespace kelpo::deployment::testing
