// Adapters from the concrete stores and factories to the narrow interfaces
// their consumers hold.
#pragma once

#include "backend/internal/certservice/collaborators.h"
#include "backend/internal/dnsprovider/factory.h"
#include "backend/internal/httpapi/collaborators.h"
#include "backend/internal/secretstore/store.h"

namespace kelpo::app {

// One object serves both the writing and the reading interface, so a value put through one is
// looked up in the same store by the other. Results and errors of the store are handed on
// unchanged.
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
  // Not owned: the store must outlive this adapter, since every call goes through the pointer.
  secretstore::Store* store_;
};

// The DNS provider factory as the certificate service asks for it.
class ChallengeProviders : public certservice::ProviderFactory {
 public:
  explicit ChallengeProviders(const dnsprovider::ProviderFactory* factory) : factory_(factory) {}
  core::Result<std::unique_ptr<acme::ChallengeProvider>> Create(const std::string& provider_id,
                                                                const secretstore::Values& credentials) override {
    // Ownership of the new provider passes to the caller; nothing is kept or cached here.
    return factory_->Create(provider_id, credentials);
  }

 private:
  // Not owned, and must outlive this adapter.
  const dnsprovider::ProviderFactory* factory_;
};

}  // namespace kelpo::app
