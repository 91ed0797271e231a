/*
 * Checks the JWK, thumbprint, request-signing and dns-01 functions against published values and
 * against OpenSSL. The helpers build an RSA public key from its JWK numbers and verify signatures
 * with OpenSSL directly, so the signing tests do not depend on the signing code to judge its own
 * output. Signed requests are taken apart again: the protected header is decoded and compared,
 * then the signature is checked over the two encoded parts as they were sent.
 */
#include "backend/internal/acme/jws.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>

#include "backend/internal/core/base64.h"

namespace kelpo::acme {
namespace {


// Reads the decoded bytes as one big-endian unsigned number: "AQAB" decodes to 01 00 01, which is
// 65537. The decode result is dereferenced unchecked, so the argument must be valid base64url.
core::BignumPtr Bn(const std::string& b64url) {
  std::string raw = *core::Base64URLDecode(b64url);
  return core::BignumPtr(BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()), nullptr));
}

// The builder keeps references to the pushed numbers until OSSL_PARAM_BLD_to_param runs, so bn_n
// and bn_e must stay alive up to that call. The OpenSSL results are not examined here; callers
// compare the returned handle with null.
EvpKeyPtr RSAPublicKey(const std::string& n, const std::string& e) {
  core::ParamBldPtr bld(OSSL_PARAM_BLD_new());
  core::BignumPtr bn_n = Bn(n), bn_e = Bn(e);
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get());
  core::ParamsPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  core::EvpKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx.get());
  EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get());
  return EvpKeyPtr(key);
}

// RSA signatures go to OpenSSL as they are. An ES256 signature is r and s at 32 bytes each, while
// OpenSSL expects a DER sequence, so it is re-encoded first; a length other than 64 is refused
// before the split.
bool Verify(EVP_PKEY* key, const std::string& input, std::string sig) {
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) {
    if (sig.size() != 64) return false;
    ECDSA_SIG* es = ECDSA_SIG_new();
    auto* p = reinterpret_cast<const unsigned char*>(sig.data());
    // ECDSA_SIG_set0 takes ownership of both numbers, so freeing `es` releases them too.
    ECDSA_SIG_set0(es, BN_bin2bn(p, 32, nullptr), BN_bin2bn(p + 32, 32, nullptr));
    // A null output pointer makes i2d_ECDSA_SIG allocate the buffer, which is why it is released
    // with OPENSSL_free.
    unsigned char* der = nullptr;
    int len = i2d_ECDSA_SIG(es, &der);
    sig.assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    ECDSA_SIG_free(es);
  }
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

TEST(JWKTest, RSAThumbprintMatchesPublishedExample) {
  // The worked example of RFC 7638 section 3.1.
  EvpKeyPtr key = RSAPublicKey(
      "0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_BJECPebWKRXjBZCiFV4n3oknjhMs"
      "tn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQvRL5h"
      "ajrn1n91CbOpbISD08qNLyrdkt-bFTWhAI4vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-kEgU8awapJzKnqDKgw",
      "AQAB");
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(*JWSAlgorithm(key.get()), "RS256");
  EXPECT_EQ(*JWKThumbprint(key.get()), "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
}

TEST(JWKTest, P256KeyHasFixedWidthCoordinates) {
  auto key = GenerateP256Key();
  ASSERT_TRUE(key.ok());
  auto jwk = PublicJWK(key->get());
  ASSERT_TRUE(jwk.ok());
  EXPECT_EQ((*jwk)["kty"], "EC");
  EXPECT_EQ((*jwk)["crv"], "P-256");
  EXPECT_EQ(core::Base64URLDecode((*jwk)["x"].get<std::string>())->size(), 32u);
  EXPECT_EQ(core::Base64URLDecode((*jwk)["y"].get<std::string>())->size(), 32u);
  // kty, crv, x and y, with no optional member beside them.
  EXPECT_EQ(jwk->size(), 4u);
}

TEST(JWKTest, RejectsUnsupportedKeys) {
  // P-384 is an EC key as well, so the key type alone cannot decide; the curve has to be looked
  // at.
  EvpKeyPtr p384(EVP_EC_gen("P-384"));
  EXPECT_FALSE(JWSAlgorithm(p384.get()).ok());
  EvpKeyPtr ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  EXPECT_FALSE(PublicJWK(ed.get()).ok());
}

// Runs both key types through both ways of naming the account: an empty kid must embed the JWK, a
// set one must replace it.
TEST(JWSTest, SignedRequestsVerifyWithTheAccountKey) {
  struct Case {
    const char* name;
    std::string kid;
    std::string payload;
  };
  const Case cases[] = {
      {"jwk-new-account", "", R"({"termsOfServiceAgreed":true})"},
      {"kid-post-as-get", "https://ca.test/acct/1", ""},
  };
  std::vector<EvpKeyPtr> keys;
  keys.push_back(GenerateP256Key().value());
  keys.push_back(GenerateRSAKey(2048).value());
  for (const auto& key : keys) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto jws = SignRequest(key.get(), {"https://ca.test/new", "nonce-1", c.kid}, c.payload);
      ASSERT_TRUE(jws.ok()) << jws.status().message();
      std::string prot = (*jws)["protected"], payload = (*jws)["payload"], sig = (*jws)["signature"];
      auto header = nlohmann::json::parse(*core::Base64URLDecode(prot));
      EXPECT_EQ(header["url"], "https://ca.test/new");
      EXPECT_EQ(header["nonce"], "nonce-1");
      EXPECT_EQ(header["alg"], *JWSAlgorithm(key.get()));
      EXPECT_EQ(header.contains("jwk"), c.kid.empty());
      EXPECT_EQ(header.contains("kid"), !c.kid.empty());
      if (c.kid.empty()) {
        EXPECT_EQ(header["jwk"], *PublicJWK(key.get()));
      }
      EXPECT_EQ(*core::Base64URLDecode(payload), c.payload);
      EXPECT_EQ(payload.find('='), std::string::npos);
      EXPECT_TRUE(Verify(key.get(), prot + "." + payload, *core::Base64URLDecode(sig)));
      // The extra "x" changes the signed text, so the same signature must now fail; this also
      // shows that Verify does not accept everything.
      EXPECT_FALSE(Verify(key.get(), prot + ".x" + payload, *core::Base64URLDecode(sig)));
    }
  }
}

// The nonce and the URLs come from the CA's answers (a Location header may carry any byte).
TEST(JWSTest, HeaderTextThatIsNotUTF8IsAnError) {
  const EvpKeyPtr key = GenerateP256Key().value();
  // Each row spoils one field: a lead byte without its continuation in kid, a byte UTF-8 never
  // uses in the nonce, and a sequence cut off at the end of the URL.
  const JWSHeader headers[] = {
      {"https://ca.test/new", "nonce-1", "https://ca.test\xd2/acct/1"},
      {"https://ca.test/new", "nonce-\xff", ""},
      {"https://ca.test/\xc3", "nonce-1", ""},
  };
  for (const JWSHeader& header : headers) {
    auto jws = SignRequest(key.get(), header, "");
    ASSERT_FALSE(jws.ok());
    EXPECT_NE(jws.status().message().find("ACME 请求头无效"), std::string::npos) << jws.status().message();
  }
}

TEST(DNS01Test, ValueIsUnpaddedURLSafeDigest) {
  // SHA-256("") is e3b0c442...; its base64url form is well known.
  EXPECT_EQ(DNS01Value(""), "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU");
  // 32 digest bytes are 256 bits, at 6 bits a character 43 characters; padding would make it 44.
  EXPECT_EQ(DNS01Value("token.thumb").size(), 43u);
}

}  // namespace
}  // namespace kelpo::acme
