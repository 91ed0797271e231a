// The secret store seen through the API server's narrow secret interfaces.
#pragma once

#include "backend/internal/httpapi/collaborators.h"
#include "backend/internal/secretstore/store.h"

namespace kelpo::app {

class StoreSecrets : public httpapi::SecretWriter, public httpapi::SecretReader {
 public:
  explicit StoreSecrets(secretstore::Store* store) : store_(store) {}
  core::Status Put(const core::Context& ctx, const std::string& ref, const httpapi::SecretValues& values) override {
    return store_->Put(ctx, ref, values);
  }
  core::Status Delete(const core::Context& ctx, const std::string& ref) override { return store_->Delete(ctx, ref); }
  core::Result<httpapi::SecretValues> Get(const core::Context& ctx, const std::string& ref) override {
    return store_->Get(ctx, ref);
  }

 private:
  secretstore::Store* store_;
};

}  // namespace kelpo::app
