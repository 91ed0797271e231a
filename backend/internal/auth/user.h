// The user record kept in the database, its normal form and its rules.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "backend/internal/core/env.h"
#include "backend/internal/core/status.h"

namespace kelpo::auth {

inline constexpr char kRoleSuperAdmin[] = "super_admin";
inline constexpr char kRoleAdmin[] = "admin";
inline constexpr char kRoleUser[] = "user";
inline constexpr char kStatusActive[] = "active";
inline constexpr char kStatusDisabled[] = "disabled";
// The database copy of the super administrator configured in kelpo.json.
inline constexpr char kPrimarySuperAdminID[] = "primary-super-admin";

struct User {
  std::string id;
  std::string username;
  std::string email;          // may be empty
  std::string password_hash;  // never serialised
  std::string role;
  std::string status;
  core::TimePoint created_at{};
  core::TimePoint updated_at{};
  bool operator==(const User&) const = default;
};

void to_json(nlohmann::json& j, const User& u);

// Trims the ID; trims and lower-cases user name, e-mail, role and status.
User NormalizeUser(User u);
// The first broken rule of a normalised user, as one sentence.
core::Status ValidateUser(const User& u);

// Fixed-identity error: compare with Status::Contains.
const core::Status& ErrSuperAdminProtected();

}  // namespace kelpo::auth
