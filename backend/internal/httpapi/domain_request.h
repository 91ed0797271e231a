// The body of domain create and update, and the domain it builds (also what
// one imported CSV row becomes).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "backend/internal/core/env.h"
#include "backend/internal/core/status.h"
#include "backend/internal/domain/domain.h"
#include "backend/internal/httpapi/http.h"

namespace kelpo::httpapi {

struct DomainRequest {
  std::string name, certificate_type, acme_environment, dns_provider;
  std::vector<std::string> sans;
  std::optional<bool> auto_renew;
  // Absent from an update: the domain keeps what it has.
  std::optional<std::string> key_type, acme_profile;
};

core::Status BindDomainRequest(const Request& req, DomainRequest* out);

// The domain rules applied to `r` with its defaults (auto-renew on, the
// staging environment); `kept` supplies the key type and profile the request
// leaves out.
core::Result<domain::Domain> BuildDomain(const DomainRequest& r, core::Env* env, const domain::Domain* kept = nullptr);

}  // namespace kelpo::httpapi
