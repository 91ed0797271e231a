// Secret-store entries held in a map, for tests of the SSH factory.
#pragma once

#include <map>
#include <string>

#include "backend/internal/secretstore/views.h"

namespace kelpo::deployment::testing {

class MapSecrets : public secretstore::Getter {
 public:
  std::map<std::string, secretstore::Values> entries;

  core::Result<secretstore::Values> Get(const core::Context& ctx, const std::string& reference) override {
    KELPO_RETURN_IF_ERROR(ctx.Err());
    const auto it = entries.find(reference);
    if (it == entries.end()) return core::NotFoundError();
    return it->second;
  }
};

}  // namespace kelpo::deployment::testing
