// ACME accounts, one per environment ("staging", "production"), kept in the
// encrypted secret store: e-mail, account key (PKCS#8 PEM) and registration.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "backend/internal/acme/client.h"
#include "backend/internal/secretstore/views.h"

namespace kelpo::acme {

struct AccountUser {
  std::string email;
  std::shared_ptr<EVP_PKEY> private_key;
  std::optional<Registration> registration;  // absent until registered

  const std::string& GetEmail() const { return email; }
  EVP_PKEY* GetPrivateKey() const { return private_key.get(); }
  const std::optional<Registration>& GetRegistration() const { return registration; }
};

// The three store operations an account needs.
struct AccountSecretStore {
  secretstore::Getter* getter = nullptr;
  secretstore::Checker* checker = nullptr;
  secretstore::Putter* putter = nullptr;

  template <typename Store>
  static AccountSecretStore Of(Store* store) {
    return {store, store, store};
  }
  bool ok() const { return getter != nullptr && checker != nullptr && putter != nullptr; }
};

// "secret://acme/letsencrypt/<staging|production>".
core::Result<std::string> AccountReference(const std::string& environment);

class AccountManager {
 public:
  virtual ~AccountManager() = default;
  virtual core::Result<AccountUser> LoadOrCreate(const core::Context& ctx, const std::string& environment,
                                                 const std::string& email) = 0;
  virtual core::Status Save(const core::Context& ctx, const std::string& environment, const AccountUser* user) = 0;
};

class AccountRepository : public AccountManager {
 public:
  explicit AccountRepository(AccountSecretStore store) : store_(store) {}
  core::Result<AccountUser> LoadOrCreate(const core::Context& ctx, const std::string& environment,
                                         const std::string& email) override;
  core::Status Save(const core::Context& ctx, const std::string& environment, const AccountUser* user) override;

 private:
  AccountSecretStore store_;
};

// The stored registration JSON and back (RFC 8555 account fields plus "accountURL").
core::Result<std::string> EncodeRegistration(const Registration& registration);
core::Result<Registration> DecodeRegistration(const std::string& text);
// The first "… PRIVATE KEY" PEM block as PKCS#1 RSA, PKCS#8, or SEC 1 EC.
core::Result<std::shared_ptr<EVP_PKEY>> ParseAccountKey(const std::string& pem);

}  // namespace kelpo::acme
