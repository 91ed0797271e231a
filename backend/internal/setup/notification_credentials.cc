#include "backend/internal/setup/notification_credentials.h"

#include <array>
#include <cstdint>
#include <initializer_list>

#include "backend/internal/core/base64.h"
#include "backend/internal/core/text.h"

namespace kelpo::setup {
namespace {

using Credentials = std::map<std::string, std::string>;

// Whether any of `keys` holds a non-blank value.
bool HasNonBlank(const Credentials& c, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    auto it = c.find(key);
    if (it != c.end() && !core::IsBlank(it->second)) return true;
  }
  return false;
}

core::Status Invalid(const char* message) {
  return core::Status::Error(message, core::ErrorKind::kInvalidArgument);
}

}  // namespace

core::Result<Credentials> NormalizeHTTPCredentials(const Credentials& credentials, std::string_view auth_mode) {
  Credentials out;
  for (const auto& [key, value] : credentials) {
    // When two keys trim to the same text, the later in map order wins: {" token": "a", "token":
    // "b"} gives "b", as a space sorts before letters.
    std::string trimmed = core::TrimSpace(key);
    if (!trimmed.empty()) out[std::move(trimmed)] = value;
  }
  if (out.empty()) return Invalid("HTTP 通知凭据不能为空");
  const std::string mode = core::ToLower(core::TrimSpace(auth_mode));
  if (mode == "bearer") {
    if (!HasNonBlank(out, {"token", "access_token"})) {
      return Invalid("Bearer Token 凭据必须包含 token 或 access_token");
    }
  } else if (mode == "session") {
    // The password is tested with empty(), not for blankness: one made of spaces is accepted and
    // kept as sent, while the account must be non-blank.
    auto password = out.find("password");
    if (!HasNonBlank(out, {"account", "username", "identifier"}) || password == out.end() ||
        password->second.empty()) {
      return Invalid("会话认证凭据必须包含账号和密码");
    }
  } else if (mode == "hmac_sha256") {
    if (!HasNonBlank(out, {"secret", "hmac_secret", "key", "token"})) {
      return Invalid("HMAC-SHA256 凭据必须包含签名密钥");
    }
  } else {
    return Invalid("HTTP 通知认证方式无效");
  }
  return out;
}

core::Result<std::string> NewSecretRef(core::Env* env, std::string_view prefix) {
  std::array<uint8_t, 18> bytes{};
  KELPO_RETURN_IF_ERROR(env->RandomBytes(bytes));
  return std::string(prefix) +
         core::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

core::Result<std::string> NewNotificationCredentialRef(core::Env* env) {
  return NewSecretRef(env, kNotificationRefPrefix);
}

}  // namespace kelpo::setup
