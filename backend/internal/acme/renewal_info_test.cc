// Renewal information (RFC 9773) and order options: the certificate ID, the
// window answer, and orders naming `replaces` and `profile` through the
// scripted front before a real Pebble.
#include "backend/internal/acme/renewal_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include "backend/internal/acme/client.h"
#include "backend/internal/acme/key_types.h"
#include "backend/internal/certificate/pem.h"
#include "backend/internal/acme/pebble_fixture.h"
#include "backend/internal/acme/scripted_front.h"
#include "backend/internal/core/fake_env.h"
#include "backend/internal/core/timefmt.h"

namespace kelpo::acme {
namespace {

using ::testing::HasSubstr;
using std::chrono::hours;
using std::chrono::seconds;

// For literals known to be valid: the result is dereferenced without a check.
core::TimePoint At(const char* rfc3339) { return *core::ParseRFC3339(rfc3339); }

// A self-signed certificate with a chosen serial and Authority Key Identifier.
std::string CertificateWith(const std::string& aki, const std::vector<unsigned char>& serial) {
  EvpKeyPtr key = GenerateP256Key().value();
  core::X509Ptr cert(X509_new());
  // X.509 counts versions from zero, so 2 means v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  core::BignumPtr bn(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  // The extension is built by hand so the test can choose the key identifier bytes freely. The
  // structure owns its keyid, and adding the extension stores an encoded copy, so it can be freed
  // straight afterwards.
  AUTHORITY_KEYID* akid = AUTHORITY_KEYID_new();
  akid->keyid = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(akid->keyid, reinterpret_cast<const unsigned char*>(aki.data()), static_cast<int>(aki.size()));
  X509_add1_ext_i2d(cert.get(), NID_authority_key_identifier, akid, 0, X509V3_ADD_DEFAULT);
  AUTHORITY_KEYID_free(akid);
  // Signing comes last because the signature covers the serial, the dates, the key and the
  // extension set above.
  X509_sign(cert.get(), key.get(), EVP_sha256());
  core::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert.get());
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  // The pointer refers to memory inside the BIO and is not null-terminated, so the text is copied
  // by length before the BIO is released.
  return std::string(data, static_cast<size_t>(len));
}

TEST(CertificateIDTest, AuthorityKeyIdentifierDotSerial) {
  // The RFC's example: AKI 69:88:5B:6B:87:46:40:41:E1:B3:7B:84:7B:A0:AE:2C:DE:01:C8:D4, serial 0x0087654321.
  const std::string aki("\x69\x88\x5B\x6B\x87\x46\x40\x41\xE1\xB3\x7B\x84\x7B\xA0\xAE\x2C\xDE\x01\xC8\xD4", 20);
  // The serial's first byte 87 has its top bit set, so the encoded octets are 00 87 65 43 21,
  // which is "AIdlQyE"; without the added zero the second part would differ.
  EXPECT_EQ(CertificateID(CertificateWith(aki, {0x87, 0x65, 0x43, 0x21})).value(), "aYhba4dGQEHhs3uEe6CuLN4ByNQ.AIdlQyE");
  // A serial whose top bit is clear keeps its octets as they are.
  EXPECT_EQ(CertificateID(CertificateWith("\x01\x02", {0x12, 0x34})).value(), "AQI.EjQ");
  EXPECT_FALSE(CertificateID("not a certificate").ok());
}

TEST(RenewalInfoTest, ParsesWindowAndPollTime) {
  // The current time is passed in as a fixed value, so next_poll can be compared exactly.
  const core::TimePoint now = At("2026-03-01T00:00:00Z");
  const std::string window =
      R"({"suggestedWindow":{"start":"2026-03-10T00:00:00Z","end":"2026-03-12T00:00:00Z"},"explanationURL":"https://ca.example/why"})";
  // The 99999999 row has eight digits, so it gets past the length check and is then cut to a week.
  // The oversized body is a valid answer behind 70 KiB of blanks, which JSON permits, so only the
  // size limit can refuse it.
  struct Case {
    const char* name;
    std::string body, retry_after;
    bool ok;
    core::Duration poll;  // after now
  } cases[] = {
      {"retry-after seconds", window, "21600", true, hours(6)},
      {"no retry-after: 12 hours", window, "", true, hours(12)},
      {"retry-after too short is raised to a minute", window, "3", true, std::chrono::minutes(1)},
      {"retry-after too long is lowered to a week", window, "99999999", true, hours(24 * 7)},
      {"retry-after date form: the default", window, "Wed, 21 Oct 2026 07:28:00 GMT", true, hours(12)},
      {"end before start", R"({"suggestedWindow":{"start":"2026-03-12T00:00:00Z","end":"2026-03-10T00:00:00Z"}})", "",
       false, {}},
      {"no window", R"({"explanationURL":"x"})", "", false, {}},
      {"not json", "<html>", "", false, {}},
      {"too large", std::string(70 * 1024, ' ') + window, "", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = ParseRenewalInfo(c.body, c.retry_after, now);
    ASSERT_EQ(info.ok(), c.ok) << info.status().message();
    // A refused answer has no value to compare, so the remaining checks are for accepted rows
    // only, which all share the same window.
    if (!c.ok) continue;
    EXPECT_EQ(info->window_start, At("2026-03-10T00:00:00Z"));
    EXPECT_EQ(info->window_end, At("2026-03-12T00:00:00Z"));
    EXPECT_EQ(info->explanation_url, "https://ca.example/why");
    EXPECT_EQ(info->next_poll, now + c.poll);
  }
}

TEST(RenewalInfoTest, PicksInsideTheWindow) {
  core::FakeEnv env;
  // The window is two days long. The poll time plays no part in the pick and is left at its
  // default.
  RenewalInfo info{At("2026-03-10T00:00:00Z"), At("2026-03-12T00:00:00Z"), "", {}};
  std::set<core::TimePoint> picked;
  for (int i = 0; i < 20; ++i) {
    const core::TimePoint t = PickRenewalInstant(info, &env);
    EXPECT_GE(t, info.window_start);
    EXPECT_LT(t, info.window_end);
    picked.insert(t);
  }
  EXPECT_GT(picked.size(), 10u);  // spread over the window, not one fixed point
  // With the random source failing, the pick falls back to the start of the window instead of
  // reporting an error.
  env.FailRandom(true);
  EXPECT_EQ(PickRenewalInstant(info, &env), info.window_start);
}

// Issuance through the scripted front.
class FrontTest : public testing::PebbleSuite {
 protected:
  // The client keeps raw pointers to the other three objects. It is declared last so that it is
  // destroyed first, and the pointers stay valid when a Session is moved because the objects
  // themselves stay where they are.
  struct Session {
    std::unique_ptr<httpclient::Client> http;
    std::unique_ptr<TXTResolver> dns;
    EvpKeyPtr account_key;
    std::unique_ptr<Client> client;
  };
  // Gives a client ready to place orders: the directory is loaded first, then an account is
  // registered, which ACME requires before an order. The directory may be the front's or Pebble's
  // own, and both are reached with Pebble's certificate as the trusted one. The checks use EXPECT
  // because ASSERT cannot be used in a function that returns a value.
  Session Connect(const std::string& directory) {
    Session s;
    s.http = httpclient::NewClient({.ca_file = servers_->TLSCertFile()});
    s.dns = NewAresResolver({servers_->DNSResolver()});
    s.account_key = GenerateP256Key().value();
    s.client = std::make_unique<Client>(ClientOptions{.directory_url = directory}, s.http.get(), &env_, s.dns.get(),
                                        s.account_key.get());
    EXPECT_TRUE(s.client->Connect(Bg()).ok());
    EXPECT_TRUE(s.client->Register(Bg(), "ops@example.com").ok());
    return s;
  }
  static core::Context Bg() { return core::Context::Background(); }
  // Clients made by Connect hold a pointer to this clock, so it lives in the fixture. Its short
  // sleeps keep polling quick, while Now() is still real time.
  testing::ShortSleepEnv env_;
};

TEST_F(FrontTest, RenewalWindowOfAnIssuedCertificate) {
  testing::ScriptedACMEFront front(servers_);
  Session s = Connect(front.DirectoryURL());
  testing::ChallTestSrvProvider dns(servers_);
  auto cert = s.client->Obtain(Bg(), {"ari.example.com"}, &dns, "");
  ASSERT_TRUE(cert.ok()) << cert.status().message();
  const std::string id = CertificateID(cert->certificate).value();

  // Unknown to the front so far: the CA's 404 is an error.
  EXPECT_FALSE(s.client->RenewalInformation(Bg(), id).ok());
  const core::TimePoint start = At("2026-05-01T00:00:00Z"), end = At("2026-05-02T00:00:00Z");
  // The window is registered under the identifier computed from the issued certificate, so the
  // query below finds it only if the client asks with that same identifier. The last value is the
  // poll delay in seconds, 3600 for one hour.
  front.SetWindow(id, {start, end, "https://ca.example/incident", 3600});
  // The clock is real, so the exact moment of the parse is unknown. Times taken before and after
  // the call bracket it, and the next poll must fall between the two plus one hour.
  const core::TimePoint before = env_.Now();
  auto info = s.client->RenewalInformation(Bg(), id);
  ASSERT_TRUE(info.ok()) << info.status().message();
  ASSERT_TRUE(info->has_value());
  EXPECT_EQ((*info)->window_start, start);
  EXPECT_EQ((*info)->window_end, end);
  EXPECT_EQ((*info)->explanation_url, "https://ca.example/incident");
  EXPECT_GE((*info)->next_poll, before + hours(1));
  EXPECT_LE((*info)->next_poll, env_.Now() + hours(1));
  // The query that failed also reached the front, so the identifier is listed twice.
  EXPECT_EQ(front.RenewalInfoQueries(), (std::vector<std::string>{id, id}));

  auto profiles = s.client->Profiles(Bg());
  ASSERT_TRUE(profiles.ok());
  EXPECT_EQ(*profiles, testing::ScriptedACMEFront::DefaultProfiles());
}

TEST_F(FrontTest, OrdersNameReplacesAndProfile) {
  // Each row sets what the front offers and refuses, then what it should have seen. In the refusal
  // row the first order names "AQI.EjQ" and is turned down, so a second without it follows: two
  // orders are seen and the result names no replaced certificate. In the last row the list of
  // orders is empty, because the client fails before sending one.
  struct Case {
    const char* name;
    bool offer_ari;
    int refuse;
    OrderOptions order;
    bool issued;
    std::vector<std::string> seen_replaces;  // per order reaching the front
    std::string seen_profile;
    std::string replaced;  // what the result says the order named
    std::string error;
  } cases[] = {
      {"replaces sent", true, 0, {.replaces = "AQI.EjQ"}, true, {"AQI.EjQ"}, "", "AQI.EjQ", ""},
      {"refused replaces retried once without", true, 1, {.replaces = "AQI.EjQ"}, true, {"AQI.EjQ", ""}, "", "", ""},
      {"no ARI: no replaces", false, 0, {.replaces = "AQI.EjQ"}, true, {""}, "", "", ""},
      {"profile offered", true, 0, {.profile = "shortlived"}, true, {""}, "shortlived", "", ""},
      {"profile not offered", true, 0, {.profile = "longlived"}, false, {}, "", "",
       "ACME 服务器未提供证书配置 longlived"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new front for each row starts with no recorded orders and no refusals left over, while the
    // Pebble pair behind it is shared by the suite.
    testing::ScriptedACMEFront front(servers_, testing::ScriptedACMEFront::DefaultProfiles(), c.offer_ari);
    front.RefuseReplaces(c.refuse);
    Session s = Connect(front.DirectoryURL());
    testing::ChallTestSrvProvider dns(servers_);
    // A separate name for each row lets the check on the order's names tie every order to its own
    // row.
    const std::string name = "order" + std::to_string(++n) + ".example.com";
    auto cert = s.client->Obtain(Bg(), {name}, &dns, "", c.order);
    ASSERT_EQ(cert.ok(), c.issued) << cert.status().message();
    if (!c.issued) {
      EXPECT_THAT(cert.status().message(), HasSubstr(c.error));
    } else {
      EXPECT_EQ(cert->replaced, c.replaced);
    }
    // The orders are collected in the sequence they arrived, so the comparison also checks that
    // the retry without the identifier comes second.
    std::vector<std::string> replaces;
    for (const testing::SeenOrder& o : front.Orders()) {
      replaces.push_back(o.replaces);
      EXPECT_EQ(o.profile, c.seen_profile);
      EXPECT_EQ(o.names, std::vector<std::string>{name});
    }
    EXPECT_EQ(replaces, c.seen_replaces);
  }
}

TEST_F(FrontTest, KeyTypesOfNewOrders) {
  // The empty type stands beside "rsa2048" to show that both give the same key. For the EC rows
  // the bit count is the size of the curve, which tells P-256 from P-384.
  struct Case {
    std::string key_type;
    int base_id;
    int bits;
  } cases[] = {{"", EVP_PKEY_RSA, 2048},          {kKeyRSA2048, EVP_PKEY_RSA, 2048}, {kKeyRSA3072, EVP_PKEY_RSA, 3072},
               {kKeyRSA4096, EVP_PKEY_RSA, 4096}, {kKeyECP256, EVP_PKEY_EC, 256},    {kKeyECP384, EVP_PKEY_EC, 384}};
  Session s = Connect(servers_->DirectoryURL());
  testing::ChallTestSrvProvider dns(servers_);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key_type);
    // All rows use one account, and a CA may reuse an account's valid authorization for a name, so
    // a new name keeps each order independent of the ones before it.
    auto cert = s.client->Obtain(Bg(), {"key" + std::to_string(++n) + ".example.com"}, &dns, "",
                                 {.key_type = c.key_type});
    ASSERT_TRUE(cert.ok()) << cert.status().message();
    // Shows that the returned key belongs to the certificate; the checks after it look only at the
    // private key and would pass for an unrelated one.
    EXPECT_TRUE(certificate::CheckKeyPair(cert->certificate, cert->private_key).ok());
    auto key = certificate::ParsePrivateKey(cert->private_key);
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(EVP_PKEY_get_base_id(key->get()), c.base_id);
    EXPECT_EQ(EVP_PKEY_get_bits(key->get()), c.bits);
  }
  // The provider is shared with the successful orders above and already has entries, so the count
  // before the refused call is what the final check compares with.
  const size_t presented = dns.presented.size();
  auto refused = s.client->Obtain(Bg(), {"key-bad.example.com"}, &dns, "", {.key_type = "dsa1024"});
  // The text is the error that GenerateCertificateKey builds for an unknown type, including the
  // rejected name.
  EXPECT_EQ(refused.status().message(), "证书密钥类型无效：dsa1024");
  EXPECT_EQ(dns.presented.size(), presented) << "refused before any order";
}

}  // namespace
}  // namespace kelpo::acme
