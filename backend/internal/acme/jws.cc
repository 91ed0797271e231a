/*
 * Builds the signed JSON requests of the ACME protocol from an OpenSSL key, along with the key's
 * public JWK, its thumbprint and the dns-01 record value. JWSAlgorithm decides which keys are
 * accepted, and the other key-taking functions reach it first, so an unsupported key fails before
 * any parameter is read or signature made. SignRequest ties the parts together: it assembles the
 * protected header, encodes header and payload, and has SignJWS sign the joined text. Failures
 * come back as a Status carrying OpenSSL's error text where OpenSSL was the cause.
 */
#include "backend/internal/acme/jws.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <memory>

#include "backend/internal/core/digest.h"
#include "backend/internal/core/base64.h"
#include "backend/internal/core/json_bind.h"

namespace kelpo::acme {
namespace {

using core::Status;

Status SslError(const std::string& what) { return Status::Error(core::OpenSSLErrorText(what)); }

// Returns a key parameter as big-endian bytes. A positive width pads with leading zeros; width 0
// takes the shortest form, so an RSA exponent of 65537 becomes the three bytes 01 00 01.
core::Result<std::string> BignumParam(EVP_PKEY* key, const char* name, int width) {
  BIGNUM* raw = nullptr;
  // raw must start as null so that OpenSSL allocates the number; BignumPtr then owns it.
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return SslError("读取公钥参数失败");
  core::BignumPtr bn(raw);
  int len = width > 0 ? width : BN_num_bytes(bn.get());
  std::string out(static_cast<size_t>(len), '\0');
  // Fails when the number needs more than len bytes, so a value is never cut short.
  if (BN_bn2binpad(bn.get(), reinterpret_cast<unsigned char*>(out.data()), len) < 0) {
    return SslError("编码公钥参数失败");
  }
  return out;
}

bool IsP256(EVP_PKEY* key) {
  char group[64] = {0};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group), &len) != 1) return false;
  // The same curve goes by both names, and either may be reported.
  return std::string_view(group, len) == "prime256v1" || std::string_view(group, len) == "P-256";
}

}  // namespace

core::Result<EvpKeyPtr> GenerateP256Key() {
  EvpKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return SslError("生成 P-256 密钥失败");
  return key;
}

core::Result<EvpKeyPtr> GenerateRSAKey(int bits) {
  EvpKeyPtr key(EVP_RSA_gen(static_cast<unsigned int>(bits)));
  if (!key) return SslError("生成 RSA 密钥失败");
  return key;
}

// Maps a key to its JWS algorithm name: P-256 gives ES256, RSA gives RS256, and a null key,
// another curve or another type is an error.
core::Result<std::string> JWSAlgorithm(EVP_PKEY* key) {
  if (key == nullptr) return Status::Error("账户密钥为空");
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_EC:
      if (IsP256(key)) return std::string("ES256");
      return Status::Error("不支持的 ECDSA 曲线，账户密钥须为 P-256");
    case EVP_PKEY_RSA:
      return std::string("RS256");
    default:
      return Status::Error("不支持的账户密钥类型");
  }
}

core::Result<nlohmann::json> PublicJWK(EVP_PKEY* key) {
  auto alg = JWSAlgorithm(key);
  if (!alg.ok()) return alg.status();
  if (*alg == "ES256") {
    // JWK coordinates have a fixed width of 32 bytes for P-256. A coordinate with a zero top byte
    // must keep it, or the JWK and its thumbprint would be wrong.
    auto x = BignumParam(key, OSSL_PKEY_PARAM_EC_PUB_X, 32);
    if (!x.ok()) return x.status();
    auto y = BignumParam(key, OSSL_PKEY_PARAM_EC_PUB_Y, 32);
    if (!y.ok()) return y.status();
    return nlohmann::json{{"crv", "P-256"}, {"kty", "EC"}, {"x", core::Base64URLEncode(*x)}, {"y", core::Base64URLEncode(*y)}};
  }
  // RSA numbers are encoded without leading zeros, hence width 0.
  auto n = BignumParam(key, OSSL_PKEY_PARAM_RSA_N, 0);
  if (!n.ok()) return n.status();
  auto e = BignumParam(key, OSSL_PKEY_PARAM_RSA_E, 0);
  if (!e.ok()) return e.status();
  return nlohmann::json{{"e", core::Base64URLEncode(*e)}, {"kty", "RSA"}, {"n", core::Base64URLEncode(*n)}};
}

core::Result<std::string> JWKThumbprint(EVP_PKEY* key) {
  auto jwk = PublicJWK(key);
  if (!jwk.ok()) return jwk.status();
  // nlohmann's object keys are sorted and dump() adds no white space: exactly
  // the canonical form the thumbprint is defined over.
  return core::Base64URLEncode(core::Sha256(jwk->dump()));
}

core::Result<std::string> SignJWS(EVP_PKEY* key, std::string_view signing_input) {
  auto alg = JWSAlgorithm(key);
  if (!alg.ok()) return alg.status();
  core::EvpMdCtxPtr md(EVP_MD_CTX_new());
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return SslError("签名初始化失败");
  const auto* in = reinterpret_cast<const unsigned char*>(signing_input.data());
  size_t len = 0;
  // With a null output this call just reports the largest possible size; the next one signs.
  if (EVP_DigestSign(md.get(), nullptr, &len, in, signing_input.size()) != 1) return SslError("签名失败");
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in, signing_input.size()) != 1) {
    return SslError("签名失败");
  }
  // A DER-encoded ECDSA signature varies in length and may be shorter than the size first
  // reported.
  sig.resize(len);
  // OpenSSL's default RSA padding, PKCS#1 v1.5, is the one RS256 prescribes, so the bytes can be
  // used as they are.
  if (*alg == "RS256") return sig;
  // JWS wants the fixed-width r||s pair instead of OpenSSL's DER sequence.
  const auto* der = reinterpret_cast<const unsigned char*>(sig.data());
  // d2i_ECDSA_SIG advances the pointer it is given, so it gets the separate der variable. The r
  // and s read below still belong to ecdsa.
  core::EcdsaSigPtr ecdsa(d2i_ECDSA_SIG(nullptr, &der, static_cast<long>(sig.size())));
  if (!ecdsa) return SslError("解析 ECDSA 签名失败");
  std::string raw(64, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  // Each half is padded to 32 bytes: a 31-byte r gets one leading zero, and s still starts at
  // offset 32.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(ecdsa.get()), out, 32) < 0 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(ecdsa.get()), out + 32, 32) < 0) {
    return SslError("编码 ECDSA 签名失败");
  }
  return raw;
}

core::Result<nlohmann::json> SignRequest(EVP_PKEY* key, const JWSHeader& header, const std::string& payload) {
  auto alg = JWSAlgorithm(key);
  if (!alg.ok()) return alg.status();
  nlohmann::json protected_header{{"alg", *alg}, {"nonce", header.nonce}, {"url", header.url}};
  // A request carries either the full public key or the account URL, never both. The key is for
  // requests made before the account URL is known, such as registration.
  if (header.kid.empty()) {
    auto jwk = PublicJWK(key);
    if (!jwk.ok()) return jwk.status();
    protected_header["jwk"] = *jwk;
  } else {
    protected_header["kid"] = header.kid;
  }
  // The nonce and the URLs come from the CA: text that is not UTF-8 is refused, never thrown.
  std::string protected_text;
  try {
    protected_text = protected_header.dump();
  } catch (const nlohmann::json::exception& e) {
    return core::Status::Wrap("ACME 请求头无效：", core::JSONError(e));
  }
  std::string protected_b64 = core::Base64URLEncode(protected_text);
  std::string payload_b64 = core::Base64URLEncode(payload);
  // The signature covers these exact encoded strings, so the same ones must go into the result;
  // serializing the header a second time would risk a mismatch.
  auto sig = SignJWS(key, protected_b64 + "." + payload_b64);
  if (!sig.ok()) return sig.status();
  return nlohmann::json{{"protected", protected_b64}, {"payload", payload_b64}, {"signature", core::Base64URLEncode(*sig)}};
}

// The TXT record holds the encoded SHA-256 digest of the key authorization, not the authorization
// itself.
std::string DNS01Value(std::string_view key_auth) { return core::Base64URLEncode(core::Sha256(key_auth)); }

}  // namespace kelpo::acme
