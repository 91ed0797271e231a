// Records the certificate service exchanges with its callers.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/internal/certificate/saved_resource.h"

namespace kelpo::certservice {

// A certificate obtained, imported or read for one domain.
struct IssueResult {
  std::string domain_id;
  std::vector<std::string> domains;  // normalised names requested or checked
  certificate::SavedResource saved;
  bool operator==(const IssueResult&) const = default;
};
// "domain_id", "domains" and "saved" (in the metadata.json form).
void to_json(nlohmann::json& j, const IssueResult& r);

// Local PEM files to import; `issuer_bundle` may be empty.
struct ImportRequest {
  std::string domain_id;
  std::string certificate;
  std::string private_key;
  std::string issuer_bundle;
};

// The installation's own certificate, requested during first-run setup with
// settings that are not saved yet.
struct SetupCertificateRequest {
  std::vector<std::string> domains;
  std::string certificate_type;
  std::string provider_id;
  std::string credential_ref;
  std::string account_email;
  std::string environment;
  std::string certificate_root;
  std::string backup_root;
};

}  // namespace kelpo::certservice
