/*
 * Decides whether a typed login name and password fit the one account whose details the caller
 * passes in. NormalizeIdentifier brings the typed text to a trimmed, lower-case form, IsMatch
 * compares that form with the account's user name and e-mail, and AuthenticateAccount adds the
 * password check on top. A malformed identifier, an unknown name and a wrong password all end in
 * the same ErrInvalidCredentials, so the caller cannot tell them apart.
 */
#include "backend/internal/auth/account.h"

#include "backend/internal/auth/bcrypt.h"
#include "backend/internal/core/text.h"

namespace kelpo::auth {
namespace {

// A cost-10 digest of a random text nobody knows; only its verification time matters.
constexpr char kDummyDigest[] = "$2b$10$pz1UjzlHvbz589zANU330.QtX/65yt6vpvYkKycKEDsd1X1U15iIG";
constexpr size_t kMaxPasswordBytes = 256;

bool IsAtext(char c) {
  if (static_cast<unsigned char>(c) >= 0x80) return true;  // UTF-8 in addresses
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// A dot-atom: atext runs separated by single dots, none leading or trailing.
bool IsDotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '.') {
      // Reading s[i + 1] stays in range because a trailing dot was refused above: in "a.b" the dot
      // sits at 1 and the last index is 2.
      if (s[i + 1] == '.') return false;
    } else if (!IsAtext(s[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

const core::Status& ErrInvalidIdentifier() {
  static const core::Status err = core::Status::Error("登录标识无效", core::ErrorKind::kInvalidArgument);
  return err;
}

const core::Status& ErrInvalidCredentials() {
  static const core::Status err = core::Status::Error("账号或密码错误");
  return err;
}

core::Result<std::string> NormalizeIdentifier(std::string_view identifier) {
  const std::string value = core::ToLower(core::TrimSpace(identifier));
  if (value.empty() || value.find_first_of("\r\n") != std::string::npos) return ErrInvalidIdentifier();
  const size_t at = value.find('@');
  if (at == std::string::npos) return value;
  // A bare address only: no display name, comments, quoting or angle brackets,
  // and exactly one "@" between two non-empty parts.
  if (value.find('@', at + 1) != std::string::npos) return ErrInvalidIdentifier();
  const std::string_view local = std::string_view(value).substr(0, at);
  const std::string_view host = std::string_view(value).substr(at + 1);
  if (!IsDotAtom(local) || !IsDotAtom(host)) return ErrInvalidIdentifier();
  return value;
}

bool IsMatch(std::string_view identifier, std::string_view username, std::string_view email) {
  const core::Result<std::string> id = NormalizeIdentifier(identifier);
  if (!id.ok()) return false;
  // A normalised id is never empty, so an account with a blank user name cannot match here.
  if (*id == core::ToLower(core::TrimSpace(username))) return true;
  const std::string mail = core::ToLower(core::TrimSpace(email));
  return !mail.empty() && *id == mail;
}

core::Result<AdminAccount> AuthenticateAccount(std::string_view identifier, std::string_view password,
                                               std::string_view username, std::string_view email,
                                               std::string_view password_hash, std::string_view role) {
  // The refused password is cut to 256 bytes before the dummy check, so a 5000-byte input costs no
  // more hashing than a 256-byte one.
  if (!IsMatch(identifier, username, email) || core::IsBlank(password) || password.size() > kMaxPasswordBytes) {
    (void)CheckPassword(kDummyDigest, password.substr(0, kMaxPasswordBytes));
    return ErrInvalidCredentials();
  }
  if (!CheckPassword(password_hash, password)) return ErrInvalidCredentials();
  // The account's own spelling is returned, trimmed but not lower-cased: " Admin " comes back as
  // "Admin" even when the user typed "ADMIN".
  return AdminAccount{core::TrimSpace(username), core::TrimSpace(email), std::string(role)};
}

}  // namespace kelpo::auth
