// The API's secret collaborator as the configuration check asks it: whether
// a reference names a stored secret.
#pragma once

#include "backend/internal/httpapi/collaborators.h"
#include "backend/internal/secretstore/views.h"

namespace kelpo::httpapi {

class ReaderChecker final : public secretstore::Checker {
 public:
  explicit ReaderChecker(SecretReader* reader) : reader_(reader) {}
  core::Result<bool> Has(const core::Context& ctx, const std::string& ref) override {
    auto values = reader_->Get(ctx, ref);
    if (values.ok()) return true;
    if (values.status().Has(core::ErrorKind::kNotFound)) return false;
    return values.status();
  }

 private:
  SecretReader* const reader_;
};

}  // namespace kelpo::httpapi
