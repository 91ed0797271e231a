/*
 * Exercises name rules, PEM parsing, resource checks and the local validator on certificates made
 * afresh in memory. Most tests compare the error text, because callers see those messages and
 * because the text shows which check stopped the run. Where several things are wrong at once, the
 * message therefore also fixes the order of the checks. Time limits are tested with a fake clock,
 * and trust with a pool that holds a test root or with a root file named in the environment.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "backend/internal/certificate/names.h"
#include "backend/internal/certificate/pem.h"
#include "backend/internal/certificate/resource.h"
#include "backend/internal/certificate/testcerts.h"
#include "backend/internal/certificate/validator.h"
#include "backend/internal/core/fake_env.h"
#include "backend/internal/core/timefmt.h"
#include "backend/internal/testsupport/testsupport.h"

namespace kelpo::certificate {
namespace {

using testcerts::KeyForm;
using testcerts::KeyType;
using testcerts::Spec;

const core::Context kCtx = core::Context::Background();

// Turns a failed result into a one-element list with an "ERR:" mark, so that one list comparison
// serves both success and failure.
std::vector<std::string> Names(const core::Result<std::vector<std::string>>& r) {
  return r.ok() ? *r : std::vector<std::string>{"ERR:" + r.status().message()};
}

// Names are trimmed, put in lower case, freed of the final dot, deduplicated and sorted. In the
// first case four entries become two: "EXAMPLE.COM." and " example.com" are the same name, and the
// empty entry is dropped. The asterisk sorts before letters.
TEST(CertificateNames, NormalizeDomains) {
  EXPECT_EQ(Names(NormalizeDomains({"EXAMPLE.COM.", " example.com", "*.Example.Com", ""})),
            (std::vector<std::string>{"*.example.com", "example.com"}));
  EXPECT_EQ(Names(NormalizeDomains({"b.example.com", "a.example.com"})),
            (std::vector<std::string>{"a.example.com", "b.example.com"}));
  // Both entries shrink to nothing, and a list with no name left is an error.
  EXPECT_EQ(Names(NormalizeDomains({" ", "."})), std::vector<std::string>{"ERR:证书域名不能为空"});
  EXPECT_EQ(Names(NormalizeDomains({"ok.example.com", "bad_name.com"})),
            std::vector<std::string>{"ERR:证书域名无效：bad_name.com"});
}

// The rule looks at form only, so a dotted IPv4 address passes as four labels. It does not fold
// case: "Example.com" fails here and has to be normalised first. A wildcard is accepted only as
// the first label, and once.
TEST(CertificateNames, ValidDomainDiffersFromManagedDomainRule) {
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {
      {"example.com", true},       {"*.example.com", true},   {"10.0.0.1", true},  // numeric labels pass
      {"a.1", true},               {"xn--fsq.com", true},     {"example", false},  {"a.", false},
      {"*.*.example.com", false},  {"-a.example.com", false}, {"a-.com", false},   {"Example.com", false},
      {"bad_name.com", false},     {"ex ample.com", false},   {"a..com", false},   {"例子.com", false},
      {"*.ab", false},  // "ab" alone is too short and has no dot
  };
  for (const auto& c : cases) EXPECT_EQ(ValidDomain(c.name), c.valid) << c.name;
  // 254 characters in all, with a first label of 250, so it exceeds both DNS limits of 253 and 63.
  EXPECT_FALSE(ValidDomain(std::string(250, 'a') + ".com"));
}

// Unlike the sorted list of NormalizeDomains, the input order is kept here. The last entry repeats
// the first once case is folded, and the earlier position wins. IP addresses are allowed,
// including IPv6.
TEST(CertificateNames, ValidationNamesKeepOrderAndAllowIPs) {
  EXPECT_EQ(Names(NormalizeValidationNames({"B.example.com", "a.example.com.", "::1", "127.0.0.1", "b.example.com"})),
            (std::vector<std::string>{"b.example.com", "a.example.com", "::1", "127.0.0.1"}));
  EXPECT_EQ(Names(NormalizeValidationNames({""})), std::vector<std::string>{"ERR:证书校验域名不能为空"});
  EXPECT_EQ(Names(NormalizeValidationNames({"x_y.com"})), std::vector<std::string>{"ERR:证书校验域名无效：x_y.com"});
}

TEST(CertificatePem, LeafAndChainParsing) {
  auto chain = testcerts::MakeChain({"a.example.com"});
  // Loose text and a PEM block of another type ahead of the leaf, both of which the parsers must
  // step over.
  const std::string noise = "junk before\n-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n";
  auto leaf = ParseLeafCertificate(noise + chain.FullChain());
  ASSERT_TRUE(leaf.ok());
  EXPECT_EQ(DNSNames(leaf->get()), std::vector<std::string>{"a.example.com"});
  // A file with only a private key is valid PEM, but holds no certificate.
  EXPECT_EQ(ParseLeafCertificate(chain.leaf.key_pem).status().message(), "未找到 PEM 证书");
  EXPECT_EQ(ParseCertificates(noise).status().message(), "未找到 PEM 证书链");
  EXPECT_EQ(ParseCertificates(chain.FullChain())->size(), 2u);
  // Only certificate blocks count: the key in front is skipped, and leaf, intermediate and root
  // make 3.
  EXPECT_EQ(CertificateChainLength(chain.leaf.key_pem + chain.FullChain() + chain.root.cert_pem), 3);
  // The PEM frame is well formed but its body is not a certificate. One such block fails the whole
  // list, even though the leaf before it parses.
  const std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  EXPECT_TRUE(ParseCertificates(chain.leaf.cert_pem + broken).status().message().starts_with("解析证书链失败："));

  Spec spec;
  // The serial is printed as lower-case hex without leading zeros: 0x00ab12 gives "ab12".
  spec.serial = 0x00ab12;
  auto c = testcerts::Make(spec);
  EXPECT_EQ(SerialHex(c.cert.get()), "ab12");
  // SHA-256 has 32 bytes, hence 64 hex digits, in upper case and without separators.
  EXPECT_EQ(FingerprintSHA256(c.cert.get()).size(), 64u);
  EXPECT_EQ(FingerprintSHA256(c.cert.get()).find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

// Runs the key pair check over each supported key type and PEM form. Ed25519 appears once, as it
// has no traditional encoding.
TEST(CertificateResource, KeyPairsOfEveryTypeAndForm) {
  struct Case {
    KeyType type;
    KeyForm form;
    const char* block;
  } cases[] = {
      {KeyType::kEC, KeyForm::kPKCS8, "PRIVATE KEY"},
      {KeyType::kEC, KeyForm::kTraditional, "EC PRIVATE KEY"},
      {KeyType::kRSA, KeyForm::kPKCS8, "PRIVATE KEY"},
      {KeyType::kRSA, KeyForm::kTraditional, "RSA PRIVATE KEY"},
      {KeyType::kEd25519, KeyForm::kPKCS8, "PRIVATE KEY"},
  };
  // An EC key, so the EC cases meet a foreign key of the same type, and the RSA and Ed25519 cases
  // meet one of another type.
  auto other = testcerts::Make(Spec{.dns = {"a.example.com"}});
  for (const auto& c : cases) {
    Spec spec;
    spec.dns = {"a.example.com"};
    spec.key = c.type;
    spec.form = c.form;
    auto cert = testcerts::Make(spec);
    // Makes sure that the fixture really has the form under test. The block name must follow
    // "BEGIN " directly, so "EC PRIVATE KEY" does not pass for "PRIVATE KEY".
    ASSERT_NE(cert.key_pem.find(std::string("BEGIN ") + c.block + "-----"), std::string::npos) << cert.key_pem;
    Resource r{{"A.example.com"}, cert.cert_pem, "", cert.key_pem};
    auto checked = ValidateResource(r);
    ASSERT_TRUE(checked.ok()) << c.block << ": " << checked.status().message();
    EXPECT_EQ(checked->domains, std::vector<std::string>{"a.example.com"});
    // The resource was given no dates, so this one must have been filled in from the leaf.
    EXPECT_EQ(checked->not_after, NotAfter(cert.cert.get()));

    r.private_key = other.key_pem;  // a key of another certificate
    auto mismatch = ValidateResource(r);
    EXPECT_TRUE(mismatch.status().message().starts_with("证书与私钥不匹配：tls: private key")) << mismatch.status().message();
  }
}

// Each resource has one fault, and its message shows the step that catches it: presence, parsing,
// names, issuer, then dates.
TEST(CertificateResource, ResourceChecksInOrder) {
  auto cert = testcerts::Make(Spec{.dns = {"a.example.com"}});
  EXPECT_EQ(ValidateResource({{"a.example.com"}, cert.cert_pem, "", ""}).status().message(), "证书和私钥不能为空");
  EXPECT_EQ(ValidateResource({{"a.example.com"}, cert.key_pem, "", cert.key_pem}).status().message(),
            "解析证书失败：未找到 PEM 证书");
  EXPECT_EQ(ValidateResource({{}, cert.cert_pem, "", cert.key_pem}).status().message(), "证书域名不能为空");
  // The issuer text is a readable PEM block of a type that is not a certificate, so it counts as
  // holding none.
  Resource r{{"a.example.com"}, cert.cert_pem, "-----BEGIN X-----\nAA==\n-----END X-----\n", cert.key_pem};
  EXPECT_EQ(ValidateResource(r).status().message(), "解析签发者证书失败：未找到 PEM 证书");
  r.issuer_certificate = "";
  // The end date is still zero and is filled from the leaf, so start and end become the same
  // moment, which is not a valid window.
  r.not_before = NotAfter(cert.cert.get());  // explicit times must be ordered
  EXPECT_EQ(ValidateResource(r).status().message(), "证书有效期无效");
}

// Checks first which names a wildcard covers, then both edges of the validity window to the
// second.
TEST(CertificateResource, CoverageAndValidityWindow) {
  auto wildcard = testcerts::Make(Spec{.dns = {"*.example.com"}});
  Resource r{{"*.example.com"}, wildcard.cert_pem, "", wildcard.key_pem};
  // A wildcard may itself be an expected name, in any case of letters. It also covers one label in
  // front of example.com, but not example.com itself.
  EXPECT_TRUE(ValidateResourceForDomains({"*.EXAMPLE.com"}, r).ok());
  EXPECT_TRUE(ValidateResourceForDomains({"www.example.com"}, r).ok());
  auto bare = ValidateResourceForDomains({"example.com"}, r);
  EXPECT_EQ(bare.status().message(), "证书不覆盖域名 example.com：x509: certificate is valid for *.example.com, not example.com");
  EXPECT_FALSE(ValidateResourceForDomains({"a.b.example.com"}, r).ok()) << "a wildcard spans one label only";

  Spec spec{.dns = {"a.example.com"}};
  spec.not_before = core::TimePoint(std::chrono::seconds(1700000000));  // 2023-11-14T22:13:20Z
  spec.not_after = spec.not_before + std::chrono::hours(24);
  auto dated = testcerts::Make(spec);
  Resource d{{"a.example.com"}, dated.cert_pem, "", dated.key_pem};
  // The clock stands one second before the start, so the certificate is not valid yet.
  core::FakeEnv env(spec.not_before - std::chrono::seconds(1));
  EXPECT_EQ(ValidateResourceForDomains({"a.example.com"}, d, &env).status().message(),
            "证书尚未生效：2023-11-14T22:13:20Z");
  // The end moment itself already counts as expired; one second earlier, tested next, is the last
  // valid second.
  env.Set(spec.not_after);
  EXPECT_EQ(ValidateResourceForDomains({"a.example.com"}, d, &env).status().message(),
            "证书已经过期：2023-11-15T22:13:20Z");
  env.Set(spec.not_after - std::chrono::seconds(1));
  EXPECT_TRUE(ValidateResourceForDomains({"a.example.com"}, d, &env).ok());

  // The local validator reports one message for both edges and prints the whole window, where the
  // resource check has a separate message for each.
  LocalValidator local;
  local.env = &env;
  env.Set(spec.not_after);
  EXPECT_EQ(local.ValidatePEM(kCtx, dated.cert_pem, {"a.example.com"}).status().message(),
            "证书当前不在有效期内：2023-11-14T22:13:20Z 至 2023-11-15T22:13:20Z");
}

// Starts from a chain that verifies, then changes one thing at a time: the intermediate is left
// out, the root is a foreign one, the leaf has the wrong purpose.
TEST(CertificateValidator, ChainVerification) {
  auto chain = testcerts::MakeChain({"a.example.com"});
  LocalValidator v;
  v.verify_chain = true;
  v.roots = *CertPool::FromPEM(chain.root.cert_pem);
  auto ok = v.ValidatePEM(kCtx, chain.FullChain(), {"a.example.com"});
  ASSERT_TRUE(ok.ok()) << ok.status().message();
  // Leaf and intermediate come from the PEM text; the root in the pool is not counted.
  EXPECT_EQ(ok->chain_length, 2);
  EXPECT_EQ(ok->domains, std::vector<std::string>{"a.example.com"});
  EXPECT_EQ(ok->serial_number, SerialHex(chain.leaf.cert.get()));

  // The pool has only the root, so without the intermediate there is no link from the leaf to it.
  auto leaf_only = v.ValidatePEM(kCtx, chain.leaf.cert_pem, {"a.example.com"});
  EXPECT_TRUE(leaf_only.status().message().starts_with("证书链校验失败：x509: unable to get local issuer"))
      << leaf_only.status().message();

  // The same names under a separate hierarchy with other keys, so only trust can fail.
  auto stranger = testcerts::MakeChain({"a.example.com"});
  EXPECT_TRUE(v.ValidatePEM(kCtx, stranger.FullChain(), {"a.example.com"}).status().message().starts_with("证书链校验失败："));

  // A leaf not meant for TLS servers fails the purpose check.
  auto mail_leaf = testcerts::Make(Spec{.dns = {"a.example.com"}, .server_auth = false}, &chain.intermediate);
  // The signature and the path to the trusted root are good here, which leaves the key usage as
  // the sole reason to fail.
  EXPECT_TRUE(v.ValidatePEM(kCtx, mail_leaf.cert_pem + chain.intermediate.cert_pem, {"a.example.com"})
                  .status()
                  .message()
                  .starts_with("证书链校验失败："));

  // Without the chain check the untrusted chain passes on names and dates alone.
  v.verify_chain = false;
  EXPECT_TRUE(v.ValidatePEM(kCtx, stranger.leaf.cert_pem, {"a.example.com"}).ok());
}

// With no pool set the validator uses the system roots, and this shows that they are read from the
// file named in SSL_CERT_FILE.
TEST(CertificateValidator, SystemRootsFollowSslCertFile) {
  testsupport::TempDir tmp;
  auto chain = testcerts::MakeChain({"a.example.com"});
  testsupport::WriteAll(tmp.Join("roots.pem"), chain.root.cert_pem);
  const char* old = std::getenv("SSL_CERT_FILE");
  // Copied, because the pointer from getenv may no longer be valid after setenv.
  const std::string saved = old ? old : "";
  ::setenv("SSL_CERT_FILE", tmp.Join("roots.pem").c_str(), 1);
  LocalValidator v;
  v.verify_chain = true;
  auto ok = v.ValidatePEM(kCtx, chain.FullChain(), {"a.example.com"});
  // Leaf and issuer are held apart here, so the check has to join them to reach the root.
  Resource issued{{"a.example.com"}, chain.leaf.cert_pem, chain.intermediate.cert_pem, chain.leaf.key_pem};
  const core::Status issued_ok = ValidateIssuedResource(kCtx, {"a.example.com"}, issued, "production");
  // The variable is restored before any result is checked, so a failure cannot leave it changed
  // for later tests. One that was not set is removed again, not set to an empty value.
  if (old) {
    ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
  EXPECT_TRUE(ok.ok()) << ok.status().message();
  EXPECT_TRUE(issued_ok.ok()) << issued_ok.message();
}

// Staging drops only the trust step; key, names and dates are checked in each environment.
TEST(CertificateValidator, IssuedResourceCheckByEnvironment) {
  // The root of this hierarchy is unknown to the system, like Let's Encrypt's staging roots.
  auto chain = testcerts::MakeChain({"a.example.com"});
  Spec expired_spec{.dns = {"a.example.com"}};
  expired_spec.not_before = core::Env::Default()->Now() - std::chrono::hours(48);
  expired_spec.not_after = core::Env::Default()->Now() - std::chrono::hours(24);
  // Signed by the same intermediate as the good leaf, so it differs in its dates and key, not in
  // its place in the hierarchy.
  auto expired = testcerts::Make(expired_spec, &chain.intermediate);
  const Resource untrusted{{"a.example.com"}, chain.leaf.cert_pem, chain.intermediate.cert_pem, chain.leaf.key_pem};
  const Resource leaf_only{{"a.example.com"}, chain.leaf.cert_pem, "", chain.leaf.key_pem};
  const Resource stale{{"a.example.com"}, expired.cert_pem, chain.intermediate.cert_pem, expired.key_pem};
  // The key is sound but belongs to the expired certificate.
  const Resource wrong_key{{"a.example.com"}, chain.leaf.cert_pem, chain.intermediate.cert_pem, expired.key_pem};
  // Each expected text starts with the prefix of the issued-resource check, followed by the
  // message of the step that failed.
  const std::string kChain = "本地证书校验失败：证书链校验失败：";
  const std::string kName =
      "本地证书校验失败：证书不覆盖域名 b.example.com：x509: certificate is valid for a.example.com, not b.example.com";
  const std::string kExpired = "本地证书校验失败：证书当前不在有效期内：";
  const std::string kKey = "本地证书校验失败：证书与私钥不匹配：";
  struct Case {
    const char* name;
    const Resource* resource;
    std::string expected_name;
    std::string environment;
    std::string want_prefix;  // empty: passes
  };
  // The root is unknown in all cases. The production cases with a wrong name or an expired leaf
  // still report that fault and not the chain, so names and dates are checked before trust. Case
  // and outer spaces in the environment do not matter, and an empty one gets the full check.
  const Case cases[] = {
      {"staging-untrusted-chain-passes", &untrusted, "a.example.com", "staging", ""},
      {"staging-written-loosely", &untrusted, "a.example.com", " Staging ", ""},
      {"production-untrusted-chain-fails", &untrusted, "a.example.com", "production", kChain},
      {"no-environment-is-a-full-check", &untrusted, "a.example.com", "", kChain},
      {"no-issuer-part-no-chain-check", &leaf_only, "a.example.com", "production", ""},
      {"staging-wrong-name", &untrusted, "b.example.com", "staging", kName},
      {"production-wrong-name", &untrusted, "b.example.com", "production", kName},
      {"staging-expired", &stale, "a.example.com", "staging", kExpired},
      {"production-expired", &stale, "a.example.com", "production", kExpired},
      {"staging-wrong-key", &wrong_key, "a.example.com", "staging", kKey},
      {"production-wrong-key", &wrong_key, "a.example.com", "production", kKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const core::Status s = ValidateIssuedResource(kCtx, {c.expected_name}, *c.resource, c.environment);
    if (c.want_prefix.empty()) {
      EXPECT_TRUE(s.ok()) << s.message();
    } else {
      EXPECT_TRUE(s.message().starts_with(c.want_prefix)) << s.message();
    }
  }
  // The loop compares beginnings only; this compares the whole text, so nothing may follow the
  // name error.
  EXPECT_EQ(ValidateIssuedResource(kCtx, {"b.example.com"}, untrusted, "staging").message(), kName);
}

// The validator keeps its default settings, under which the unknown test root is no obstacle.
TEST(CertificateValidator, FilesAndCancellation) {
  testsupport::TempDir tmp;
  auto chain = testcerts::MakeChain({"a.example.com"});
  testsupport::WriteAll(tmp.Join("cert.pem"), chain.leaf.cert_pem);
  testsupport::WriteAll(tmp.Join("fullchain.pem"), chain.FullChain());
  testsupport::WriteAll(tmp.Join("key.pem"), chain.leaf.key_pem);
  testsupport::WriteAll(tmp.Join("other.pem"), testcerts::Make(Spec{}).key_pem);
  LocalValidator v;
  auto r = v.ValidateFiles(kCtx, tmp.Join("cert.pem"), tmp.Join("fullchain.pem"), tmp.Join("key.pem"), {"a.example.com"});
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->chain_length, 2);
  // A blank path for the full chain counts as not given. The length then comes from cert.pem,
  // which holds the leaf alone.
  EXPECT_EQ(v.ValidateFiles(kCtx, tmp.Join("cert.pem"), " ", tmp.Join("key.pem"), {"a.example.com"})->chain_length, 1);
  // Each unreadable file has its own message, so a user can tell which of the three paths is
  // wrong.
  EXPECT_TRUE(v.ValidateFiles(kCtx, tmp.Join("none"), "", tmp.Join("key.pem"), {"a.example.com"})
                  .status().message().starts_with("读取证书文件失败："));
  EXPECT_TRUE(v.ValidateFiles(kCtx, tmp.Join("cert.pem"), tmp.Join("none"), tmp.Join("key.pem"), {"a.example.com"})
                  .status().message().starts_with("读取完整证书链失败："));
  EXPECT_TRUE(v.ValidateFiles(kCtx, tmp.Join("cert.pem"), "", tmp.Join("none"), {"a.example.com"})
                  .status().message().starts_with("读取私钥文件失败："));
  EXPECT_EQ(v.ValidateFiles(kCtx, tmp.Join("cert.pem"), "", tmp.Join("other.pem"), {"a.example.com"}).status().message(),
            "证书与私钥不匹配：tls: private key does not match public key");
  auto [ctx, cancel] = core::Context::WithCancel(kCtx);
  // Cancelled before the call, with files that passed above, so the context is the only reason to
  // fail.
  cancel();
  EXPECT_TRUE(v.ValidateFiles(ctx, tmp.Join("cert.pem"), "", tmp.Join("key.pem"), {"a.example.com"})
                  .status().Has(core::ErrorKind::kCanceled));
}

}  // namespace
}  // namespace kelpo::certificate
