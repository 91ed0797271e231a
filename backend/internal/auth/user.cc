/*
 * Brings user records into one normal form, checks them and converts them to JSON. NormalizeUser
 * has to run before ValidateUser, which compares role, status and reserved names exactly and does
 * not trim or lower-case anything itself. The rules run in a fixed order and the first one broken
 * decides the message.
 */
#include "backend/internal/auth/user.h"

#include <algorithm>
#include <array>

#include "backend/internal/auth/account.h"
#include "backend/internal/auth/bcrypt.h"
#include "backend/internal/core/text.h"
#include "backend/internal/core/timefmt.h"
#include "backend/internal/passwordpolicy/unicode_class.h"

namespace kelpo::auth {
namespace {

constexpr std::array<std::string_view, 5> kReservedNames = {"root", "admin", "kelpo", "system", "administrator"};

core::Status Invalid(std::string message) {
  return core::Status::Error(std::move(message), core::ErrorKind::kInvalidArgument);
}

}  // namespace

// nlohmann::json finds this function by its name and namespace when a User is converted. The
// password digest is left out on purpose of the list, so a new secret field must stay out as well.
void to_json(nlohmann::json& j, const User& u) {
  j = nlohmann::json{{"id", u.id},
                     {"username", u.username},
                     {"email", u.email},
                     {"role", u.role},
                     {"status", u.status},
                     {"created_at", core::FormatRFC3339Nano(u.created_at)},
                     {"updated_at", core::FormatRFC3339Nano(u.updated_at)}};
}

User NormalizeUser(User u) {
  u.id = core::TrimSpace(u.id);
  u.username = core::TrimSpace(core::ToLower(u.username));
  u.email = core::TrimSpace(core::ToLower(u.email));
  u.role = core::TrimSpace(core::ToLower(u.role));
  u.status = core::TrimSpace(core::ToLower(u.status));
  return u;
}

core::Status ValidateUser(const User& u) {
  if (u.id.empty()) return Invalid("用户 ID 不能为空");
  if (u.username.size() < 3 || u.username.size() > 64) return Invalid("用户名长度必须为 3 到 64 个字符");
  // Without "@" in user names, an identifier that is an e-mail address can never equal somebody's
  // user name.
  if (u.username.find('@') != std::string::npos) return Invalid("用户名格式无效");
  // Decoding first lets the test see whole code points: U+3000 is three bytes in UTF-8, none of
  // which is a space by itself.
  const std::u32string runes = passwordpolicy::DecodeUTF8(u.username);
  if (std::any_of(runes.begin(), runes.end(), [](char32_t c) {
        return passwordpolicy::IsUnicodeSpace(c) || passwordpolicy::IsLatin1Control(c);
      })) {
    return Invalid("用户名不能包含空格或控制字符");
  }
  const bool reserved = std::find(kReservedNames.begin(), kReservedNames.end(), u.username) != kReservedNames.end();
  // "kelpo" is refused even for a super administrator; "admin" passes for that role alone.
  if (reserved && !(u.username == "admin" && u.role == kRoleSuperAdmin)) return Invalid("用户名为系统保留名称");
  // NormalizeIdentifier also accepts a plain name such as "not-an-address", so the "@" has to be
  // demanded separately. An empty e-mail is allowed.
  if (!u.email.empty() && (!NormalizeIdentifier(u.email).ok() || u.email.find('@') == std::string::npos)) {
    return Invalid("邮箱格式无效");
  }
  if (!IsBcryptDigest(u.password_hash)) return Invalid("密码摘要无效");
  if (u.role != kRoleSuperAdmin && u.role != kRoleAdmin && u.role != kRoleUser) {
    return Invalid("用户角色无效：" + u.role);
  }
  if (u.status != kStatusActive && u.status != kStatusDisabled) return Invalid("用户状态无效：" + u.status);
  return core::Status::OK();
}

const core::Status& ErrSuperAdminProtected() {
  static const core::Status err = core::Status::Error("超级管理员不能删除");
  return err;
}

}  // namespace kelpo::auth
