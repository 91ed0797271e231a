#include "backend/internal/certservice/types.h"

namespace kelpo::certservice {

void to_json(nlohmann::json& j, const IssueResult& r) {
  // One encoding of the saved record: the one metadata.json uses.
  j = nlohmann::json{{"domain_id", r.domain_id},
                     {"domains", r.domains},
                     {"saved", nlohmann::json::parse(certificate::EncodeSavedResource(r.saved))}};
}

}  // namespace kelpo::certservice
