/*
 * Reads a Google service-account key file and signs the JWT that is traded for an access token.
 * ParseServiceAccount checks the fields and loads the key; ServiceAccountAssertion uses the result
 * and expects a loaded RSA key.
 */
#include "backend/internal/dnsprovider/google_jwt.h"

#include "backend/internal/acme/jws.h"
#include "backend/internal/certificate/pem.h"
#include "backend/internal/core/base64.h"
#include "backend/internal/dnsprovider/canonical.h"
#include "backend/internal/dnsprovider/json_fields.h"

namespace kelpo::dnsprovider {

core::Result<ServiceAccount> ParseServiceAccount(const nlohmann::json& document) {
  if (!document.is_object()) return core::Status::Error("服务账号 JSON 不是对象", core::ErrorKind::kInvalidArgument);
  ServiceAccount account;
  account.client_email = TextField(document, "client_email");
  account.private_key_id = TextField(document, "private_key_id");
  account.project_id = TextField(document, "project_id");
  if (account.client_email.empty()) {
    return core::Status::Error("缺少 client_email", core::ErrorKind::kInvalidArgument);
  }
  const std::string pem = TextField(document, "private_key");
  if (pem.empty()) return core::Status::Error("缺少 private_key", core::ErrorKind::kInvalidArgument);
  auto key = certificate::ParsePrivateKey(pem);
  // The parser's own text is left out: it could quote the key.
  if (!key.ok()) return core::Status::Error("private_key 不是有效的 PEM 私钥", core::ErrorKind::kInvalidArgument);
  // The assertion header promises RS256, so a valid key of another type, such as EC, is refused
  // here rather than at signing.
  if (EVP_PKEY_get_base_id(key->get()) != EVP_PKEY_RSA) {
    return core::Status::Error("private_key 不是 RSA 私钥", core::ErrorKind::kInvalidArgument);
  }
  // release() hands the key over to the shared pointer, which frees it with EVP_PKEY_free once the
  // last copy of the account is gone.
  account.key = std::shared_ptr<EVP_PKEY>(key->release(), EVP_PKEY_free);
  return account;
}

core::Result<std::string> ServiceAccountAssertion(const ServiceAccount& account, const std::string& scope,
                                                  const std::string& audience, core::TimePoint now) {
  nlohmann::json header{{"alg", "RS256"}, {"typ", "JWT"}};
  // Left out when unknown, so the header does not carry an empty key id.
  if (!account.private_key_id.empty()) header["kid"] = account.private_key_id;
  const int64_t iat = UnixSeconds(now);
  // With iat 1700000000, exp is 1700003600.
  const nlohmann::json claims{
      {"iss", account.client_email}, {"scope", scope}, {"aud", audience}, {"iat", iat}, {"exp", iat + 3600}};
  // The signature covers this encoded text, so the same string is returned in front of it instead
  // of being serialised again.
  const std::string input = core::Base64URLEncode(header.dump()) + "." + core::Base64URLEncode(claims.dump());
  auto signature = acme::SignJWS(account.key.get(), input);
  if (!signature.ok()) return signature.status();
  return input + "." + core::Base64URLEncode(*signature);
}

}  // namespace kelpo::dnsprovider
