// JSON Web Signatures for ACME requests (RFC 7515 flattened JSON form): ES256
// with P-256 account keys, RS256 with imported RSA keys, and the key's JWK and
// RFC 7638 thumbprint.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/internal/core/openssl_handles.h"
#include "backend/internal/core/status.h"

namespace kelpo::acme {

using core::EvpKeyPtr;

// A fresh ECDSA P-256 key, the account key type created here.
core::Result<EvpKeyPtr> GenerateP256Key();
core::Result<EvpKeyPtr> GenerateRSAKey(int bits);

// "ES256" or "RS256"; error for other key types.
core::Result<std::string> JWSAlgorithm(EVP_PKEY* key);
// The public JWK with only the required members.
core::Result<nlohmann::json> PublicJWK(EVP_PKEY* key);
// base64url(SHA-256(canonical JWK)).
core::Result<std::string> JWKThumbprint(EVP_PKEY* key);
// The raw JWS signature of `signing_input` (r||s for ES256).
core::Result<std::string> SignJWS(EVP_PKEY* key, std::string_view signing_input);

// Protected header identifies the key either by `jwk` (new account) or `kid`.
struct JWSHeader {
  std::string url;
  std::string nonce;
  std::string kid;  // empty: embed the JWK
};
// `payload` is the JSON text, or empty for POST-as-GET.
core::Result<nlohmann::json> SignRequest(EVP_PKEY* key, const JWSHeader& header, const std::string& payload);

// The dns-01 TXT value for a key authorization.
std::string DNS01Value(std::string_view key_auth);

}  // namespace kelpo::acme
