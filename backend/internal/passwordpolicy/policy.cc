/*
 * Checks a new password against the policy and reports the first rule it breaks. Both public
 * functions run the same checks and differ only in the label that opens the message. The password
 * is decoded to code points once, and length, control characters, letters and digits are judged on
 * that copy.
 */
#include "backend/internal/passwordpolicy/policy.h"

#include <algorithm>
#include <string>

#include "backend/internal/core/text.h"
#include "backend/internal/passwordpolicy/unicode_class.h"

namespace kelpo::passwordpolicy {
namespace {

core::Status Invalid(std::string message) {
  return core::Status::Error(std::move(message), core::ErrorKind::kInvalidArgument);
}

core::Status ValidateWithLabel(std::string_view password, std::string_view username,
                               const std::string& label) {
  // Length counts code points, not bytes: 密码密码abc1 is 16 bytes but 8 characters, which meets the
  // minimum. An undecodable byte counts as one character.
  const std::u32string runes = DecodeUTF8(password);
  if (runes.size() < static_cast<size_t>(kMinLength)) {
    return Invalid(label + "长度不能少于 " + std::to_string(kMinLength) + " 个字符");
  }
  if (runes.size() > static_cast<size_t>(kMaxLength)) {
    return Invalid(label + "长度不能超过 " + std::to_string(kMaxLength) + " 个字符");
  }
  const std::string name = core::TrimSpace(username);
  // A user name that is blank after trimming skips this check, since there is nothing to compare
  // with.
  if (!name.empty() && EqualIgnoringUnicodeCase(password, name)) return Invalid(label + "不能与用户名相同");
  if (std::any_of(runes.begin(), runes.end(), IsLatin1Control)) {
    return Invalid(label + "不能包含控制字符");
  }
  const bool has_letter = std::any_of(runes.begin(), runes.end(), IsLetter);
  const bool has_digit = std::any_of(runes.begin(), runes.end(), IsDecimalDigit);
  if (!has_letter || !has_digit) return Invalid(label + "必须同时包含字母和数字");
  return core::Status::OK();
}

}  // namespace

core::Status Validate(std::string_view password, std::string_view username) {
  return ValidateWithLabel(password, username, "管理员密码");
}

core::Status ValidateAccountPassword(std::string_view password, std::string_view username) {
  return ValidateWithLabel(password, username, "账户密码");
}

}  // namespace kelpo::passwordpolicy
