// Password policy applied whenever a password is set: 8 to 12 characters
// (Unicode code points), not the user name, no control characters, at least
// one letter and one digit.
#pragma once

#include <string_view>

#include "backend/internal/core/status.h"

namespace kelpo::passwordpolicy {

inline constexpr int kMinLength = 8;
inline constexpr int kMaxLength = 12;

// For the configured super administrator ("管理员密码").
core::Status Validate(std::string_view password, std::string_view username);
// For database users ("账户密码").
core::Status ValidateAccountPassword(std::string_view password, std::string_view username);

}  // namespace kelpo::passwordpolicy
