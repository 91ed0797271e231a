// Login identifiers (user name or e-mail address) and the sign-in check.
#pragma once

#include <string>
#include <string_view>

#include "backend/internal/core/status.h"

namespace kelpo::auth {

struct AdminAccount {
  std::string username;
  std::string email;
  std::string role;
};

// Fixed-identity errors: compare with Status::Contains.
const core::Status& ErrInvalidIdentifier();
const core::Status& ErrInvalidCredentials();

// Trimmed and lower-cased; an identifier with "@" must be one plain address.
core::Result<std::string> NormalizeIdentifier(std::string_view identifier);
// True when the identifier names this user name or (non-empty) e-mail.
bool IsMatch(std::string_view identifier, std::string_view username, std::string_view email);
// Checks the password against `password_hash` when the identifier matches;
// otherwise spends the same effort on a fixed digest, so the answer time does
// not reveal whether the account exists.
core::Result<AdminAccount> AuthenticateAccount(std::string_view identifier, std::string_view password,
                                               std::string_view username, std::string_view email,
                                               std::string_view password_hash, std::string_view role);

}  // namespace kelpo::auth
