// Issuance against a real ACME CA (Pebble) and DNS (challtestsrv) on loopback.
#include "backend/internal/acme/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/internal/acme/pebble_fixture.h"
#include "backend/internal/certificate/pem.h"
#include "backend/internal/certificate/resource.h"
#include "backend/internal/core/fake_env.h"

namespace kelpo::acme {
namespace {

using testing::ChallTestSrvProvider;
using testing::PebbleServers;
using testing::ShortSleepEnv;
using ::testing::HasSubstr;

// Counts the CA's badNonce rejections passing through.
class CountingHTTP : public httpclient::Client {
 public:
  // Wraps another client without owning it, so `inner` must outlive this object.
  explicit CountingHTTP(httpclient::Client* inner) : inner_(inner) {}
  core::Result<httpclient::Response> Do(const core::Context& ctx, const httpclient::Request& req) override {
    auto r = inner_->Do(ctx, req);
    const std::string& method = req.method;
    // The CA names the rejection in the body of its error reply, so a text search is enough. The
    // reply is handed on unchanged, which leaves the retry entirely to the client under test.
    if (r.ok() && r->body.find("badNonce") != std::string::npos) ++bad_nonces;
    if (r.ok() && r->headers.count("replay-nonce") == 0 && method == "POST") ++missing_nonces;
    return r;
  }
  int bad_nonces = 0;
  int missing_nonces = 0;

 private:
  httpclient::Client* inner_;
};

// Claims every record is visible, so the CA's own check decides.
class AlwaysVisible : public TXTResolver {
 public:
  core::Result<std::vector<std::string>> LookupTXT(const core::Context&, const std::string&) override {
    return values;
  }
  // The test's provider fills this in during Present; until then a lookup answers an empty list,
  // which means the record is not there yet.
  std::vector<std::string> values;
};

// The client keeps raw pointers to the other three members. They are declared before it, so it is
// destroyed first, and they live on the heap, so moving an Issuance leaves those pointers valid.
struct Issuance {
  std::unique_ptr<httpclient::Client> http;
  std::unique_ptr<TXTResolver> dns;
  EvpKeyPtr account_key;
  std::unique_ptr<Client> client;
};

// Wires a client to real HTTP and DNS against the given servers with a fresh P-256 account key.
// Nothing is registered yet, so tests call Register before Obtain. `env` is only borrowed and has
// to outlive the result.
Issuance NewIssuance(const PebbleServers& servers, core::Env* env, ClientOptions options = {}) {
  Issuance i;
  // The test CA serves HTTPS with a certificate of its own, so its file has to be named as the CA
  // for the connection to verify.
  i.http = httpclient::NewClient({.ca_file = servers.TLSCertFile()});
  i.dns = NewAresResolver({servers.DNSResolver()});
  i.account_key = GenerateP256Key().value();
  if (options.directory_url.empty()) options.directory_url = servers.DirectoryURL();
  i.client = std::make_unique<Client>(options, i.http.get(), env, i.dns.get(), i.account_key.get());
  return i;
}

// The chain must lead from the leaf to the CA's current root.
bool VerifiesAgainstRoot(const PebbleServers& servers, const CertificateResult& cert, int root_index = 0) {
  // The index picks one of the CA's roots: 0 is the one the default chain leads to, 1 the
  // alternate's.
  const std::string root = servers.RootPEM(root_index);
  if (root.empty()) return false;
  testsupport::WriteAll(servers.dir().Join("root.pem"), root);
  testsupport::WriteAll(servers.dir().Join("chain.pem"), cert.issuer_certificate);
  // This file holds the leaf followed by its chain, but `openssl verify` checks just the first
  // certificate in it. The intermediates therefore have to come in through chain.pem.
  testsupport::WriteAll(servers.dir().Join("leaf.pem"), cert.certificate);
  // `-untrusted` offers the intermediates for building the path without making them trust anchors,
  // so a chain that merely ends in one of them does not verify.
  auto verify = testsupport::RunShell("openssl verify -CAfile " + servers.dir().Join("root.pem") + " -untrusted " +
                                      servers.dir().Join("chain.pem") + " " + servers.dir().Join("leaf.pem") + " 2>/dev/null");
  return verify.exit_code == 0;
}

// Returns the subject's common name, or an empty string when the PEM does not parse.
std::string SubjectCN(const std::string& pem) {
  auto cert = certificate::ParseLeafCertificate(pem);
  if (!cert.ok()) return "";
  // The zeroed buffer makes a subject without a common name come out as an empty string, since
  // OpenSSL then writes nothing. Longer names are cut to 255 bytes plus the terminator.
  char buf[256] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert->get()), NID_commonName, buf, sizeof(buf));
  return buf;
}

using PebbleTest = testing::PebbleSuite;

// One registered account serves three orders in a row, so this also covers reuse of the client's
// account URL and nonces between issuances. Each case follows the names from the request through
// the provider to the certificate and its key.
TEST_F(PebbleTest, IssuesSingleWildcardAndSANCertificates) {
  struct Case {
    const char* name;
    std::vector<std::string> domains;
    std::vector<std::string> validated;  // names handed to the provider
  };
  // A wildcard is proven on its base name: for "*.wild.example.com" the provider is handed
  // "wild.example.com", while the certificate still carries the name with the asterisk.
  const Case cases[] = {
      {"single", {"a.example.com"}, {"a.example.com"}},
      {"wildcard", {"*.wild.example.com"}, {"wild.example.com"}},
      {"san", {"example.org", "www.example.org", "api.example.org"}, {"example.org", "www.example.org", "api.example.org"}},
  };
  ShortSleepEnv env;
  Issuance issuance = NewIssuance(*servers_, &env);
  auto reg = issuance.client->Register(core::Context::Background(), " ops@example.com ");
  ASSERT_TRUE(reg.ok()) << reg.status().message();
  EXPECT_THAT(reg->account_url, HasSubstr("https://127.0.0.1"));
  EXPECT_EQ(reg->body["status"], "valid");
  EXPECT_EQ(reg->body["contact"][0], "mailto:ops@example.com");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChallTestSrvProvider provider(servers_, PropagationTiming{std::chrono::seconds(30), std::chrono::seconds(1)});
    auto cert = issuance.client->Obtain(core::Context::Background(), c.domains, &provider, "");
    ASSERT_TRUE(cert.ok()) << cert.status().message();
    // Compared without order, because the CA is free to list an order's authorizations differently
    // from the names requested.
    EXPECT_THAT(provider.presented, ::testing::UnorderedElementsAreArray(c.validated));
    // This comparison does respect order: each record has to be cleaned up exactly once, in the
    // sequence in which the records were presented.
    EXPECT_EQ(provider.cleaned, provider.presented);
    EXPECT_THAT(cert->domains, ::testing::UnorderedElementsAreArray(c.domains));
    auto resource = certificate::ValidateResource(
        {cert->domains, cert->certificate, cert->issuer_certificate, cert->private_key});
    ASSERT_TRUE(resource.ok()) << resource.status().message();
    auto leaf = certificate::ParseLeafCertificate(cert->certificate);
    ASSERT_TRUE(leaf.ok());
    EXPECT_THAT(certificate::DNSNames(leaf->get()), ::testing::UnorderedElementsAreArray(c.domains));
    auto key = certificate::ParsePrivateKey(cert->private_key);
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(EVP_PKEY_get_base_id(key->get()), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(key->get()), 2048);
    // Two is the least a usable bundle can hold: the leaf and one issuing certificate.
    EXPECT_GE(certificate::CertificateChainLength(cert->certificate), 2);
    EXPECT_TRUE(VerifiesAgainstRoot(*servers_, *cert));
  }
  // Pacing asked for waits well under a second; none of them was real.
  EXPECT_FALSE(env.requested.empty());
}

// The fixture's CA offers chains to two roots. The test reads the alternate root's name at run
// time and first makes sure that it differs from the default root's, since equal names could not
// show which chain was picked.
TEST_F(PebbleTest, PreferredChainPicksTheAlternateByIssuerName) {
  const std::string alternate_root = SubjectCN(servers_->RootPEM(1));
  ASSERT_FALSE(alternate_root.empty());
  ASSERT_NE(alternate_root, SubjectCN(servers_->RootPEM(0)));
  struct Case {
    const char* name;
    std::string preferred;
    int want_root;
  };
  // An empty preference and one that matches no chain both end at root 0, so an unknown name falls
  // back to the default chain and does not fail the issuance.
  const Case cases[] = {{"default", "", 0}, {"alternate", alternate_root, 1}, {"unknown-name", "No Such CA", 0}};
  ShortSleepEnv env;
  Issuance issuance = NewIssuance(*servers_, &env);
  ASSERT_TRUE(issuance.client->Register(core::Context::Background(), "").ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChallTestSrvProvider provider(servers_);
    auto cert = issuance.client->Obtain(core::Context::Background(), {"chain.example.com"}, &provider, c.preferred);
    ASSERT_TRUE(cert.ok()) << cert.status().message();
    EXPECT_TRUE(VerifiesAgainstRoot(*servers_, *cert, c.want_root));
    // With two roots, 1 - want_root is the other one: 0 gives 1 and 1 gives 0. Without this check,
    // a bundle that verified against both roots would pass whatever the preference.
    EXPECT_FALSE(VerifiesAgainstRoot(*servers_, *cert, 1 - c.want_root));
  }
}

// Runs a whole issuance with an RSA account key in place of the P-256 key that NewIssuance
// generates, so every signed request goes through the RSA path.
TEST_F(PebbleTest, ImportedRSAAccountKeySignsWithRS256) {
  ShortSleepEnv env;
  Issuance issuance = NewIssuance(*servers_, &env);
  // Assigning the new key frees the old one, to which the existing client still points. The client
  // has to be rebuilt before any call is made on it.
  issuance.account_key = GenerateRSAKey(2048).value();
  issuance.client = std::make_unique<Client>(ClientOptions{.directory_url = servers_->DirectoryURL()},
                                             issuance.http.get(), &env, issuance.dns.get(), issuance.account_key.get());
  ASSERT_TRUE(issuance.client->Register(core::Context::Background(), "").ok());
  ChallTestSrvProvider provider(servers_);
  auto cert = issuance.client->Obtain(core::Context::Background(), {"rsa.example.net"}, &provider, "");
  EXPECT_TRUE(cert.ok()) << cert.status().message();
}

// With nothing published, the real resolver keeps answering without the value until the
// propagation timeout ends the attempt. The failure has to name the record and the time waited,
// and must still clean up.
TEST_F(PebbleTest, RecordNeverVisibleTimesOutAndCleansUp) {
  core::FakeEnv env;  // the propagation wait costs no real time
  Issuance issuance = NewIssuance(*servers_, &env);
  ASSERT_TRUE(issuance.client->Register(core::Context::Background(), "").ok());
  ChallTestSrvProvider provider(servers_, PropagationTiming{std::chrono::minutes(2), std::chrono::seconds(10)},
                                /*publish=*/false);
  auto cert = issuance.client->Obtain(core::Context::Background(), {"never.example.com"}, &provider, "");
  ASSERT_FALSE(cert.ok());
  EXPECT_THAT(cert.status().message(), HasSubstr("_acme-challenge.never.example.com."));
  EXPECT_THAT(cert.status().message(), HasSubstr("2m0s"));
  EXPECT_TRUE(cert.status().Has(core::ErrorKind::kDeadlineExceeded));
  // The record counts as presented once Present has returned, so clean-up is due even though it
  // never became visible.
  EXPECT_EQ(provider.cleaned, std::vector<std::string>{"never.example.com"});
  int ten_second_waits = 0;
  for (auto d : env.Sleeps()) ten_second_waits += d == std::chrono::seconds(10);
  // A timeout of 2 minutes at one check every 10 seconds makes 120 / 10 = 12 waits. Sleeps of
  // other lengths are left out of the count, as the client also sleeps for other purposes such as
  // pacing.
  EXPECT_EQ(ten_second_waits, 12);
}

// Takes the client past its own propagation check so that the CA's validation is what fails, then
// checks that the CA's reason reaches the caller.
TEST_F(PebbleTest, ChallengeRejectedByTheCAReportsItsDetail) {
  ShortSleepEnv env;
  Issuance issuance = NewIssuance(*servers_, &env);
  // Our own check is satisfied, but nothing was published for the CA to find.
  auto fake_dns = std::make_unique<AlwaysVisible>();
  AlwaysVisible* visible = fake_dns.get();
  issuance.client = std::make_unique<Client>(ClientOptions{.directory_url = servers_->DirectoryURL()},
                                             issuance.http.get(), &env, fake_dns.get(), issuance.account_key.get());
  ASSERT_TRUE(issuance.client->Register(core::Context::Background(), "").ok());
  ChallTestSrvProvider provider(servers_, std::nullopt, /*publish=*/false);
  // The client checks for the exact value, so echo whatever would be expected.
  class Echo : public ChallengeProvider {
   public:
    Echo(ChallTestSrvProvider* inner, AlwaysVisible* dns) : inner_(inner), dns_(dns) {}
    core::Status Present(const core::Context& ctx, const std::string& d, const std::string& t,
                         const std::string& k) override {
      // Derives the TXT value from the same key authorization as the client does, so the next
      // lookup matches and the client goes on to ask the CA for validation.
      dns_->values = {DNS01Value(k)};
      return inner_->Present(ctx, d, t, k);
    }
    core::Status CleanUp(const core::Context& ctx, const std::string& d, const std::string& t,
                         const std::string& k) override {
      return inner_->CleanUp(ctx, d, t, k);
    }
    ChallTestSrvProvider* inner_;
    AlwaysVisible* dns_;
  } echo(&provider, visible);
  auto cert = issuance.client->Obtain(core::Context::Background(), {"rejected.example.com"}, &echo, "");
  ASSERT_FALSE(cert.ok());
  EXPECT_THAT(cert.status().message(), HasSubstr("rejected.example.com"));
  // This is the prefix of ACME's registered error types, so finding it shows that the CA's own
  // problem report is passed on and not just a general failure.
  EXPECT_THAT(cert.status().message(), HasSubstr("urn:ietf:params:acme:error:"));
  // Echo forwards both calls to the inner provider, which is why the clean-up shows up in its
  // list.
  EXPECT_EQ(provider.cleaned, std::vector<std::string>{"rejected.example.com"});
}

// Uses a CA of its own, because the rejection rate is set through the server's environment when it
// starts.
TEST(PebbleNonceTest, BadNonceRejectionsAreRetried) {
  // Pebble reads this as the percentage of good nonces to refuse, here every second one on
  // average. With the default of 20 retries, a request failing 20 times in a row has a chance of
  // 0.5^20, about one in a million.
  PebbleServers servers({"PEBBLE_WFE_NONCEREJECT=50"});
  ASSERT_TRUE(servers.ok());
  ShortSleepEnv env;
  Issuance issuance = NewIssuance(servers, &env);
  CountingHTTP counting(issuance.http.get());
  issuance.client = std::make_unique<Client>(ClientOptions{.directory_url = servers.DirectoryURL()}, &counting, &env,
                                             issuance.dns.get(), issuance.account_key.get());
  ASSERT_TRUE(issuance.client->Register(core::Context::Background(), "").ok());
  ChallTestSrvProvider provider(&servers);
  auto cert = issuance.client->Obtain(core::Context::Background(), {"nonce.example.com"}, &provider, "");
  ASSERT_TRUE(cert.ok()) << cert.status().message();
  // Shows that rejections really took place; otherwise the issuance could succeed without the
  // retry ever having run.
  EXPECT_GT(counting.bad_nonces, 0);
}

// Register is called without Connect before it, so the directory is fetched as part of
// registration and the failure surfaces there.
TEST(ClientFailureTest, UnreachableCAFailsAtTheDirectory) {
  ShortSleepEnv env;
  auto http = httpclient::NewClient();
  // The client needs a resolver to be built, but registration stops before any TXT lookup, so this
  // address is not contacted.
  auto dns = NewAresResolver({"127.0.0.1:1"});
  auto key = GenerateP256Key().value();
  // The port was free a moment ago, so nothing listens on it and the connection is refused.
  const std::string url = "https://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/dir";
  Client client({.directory_url = url}, http.get(), &env, dns.get(), key.get());
  auto reg = client.Register(core::Context::Background(), "ops@example.com");
  ASSERT_FALSE(reg.ok());
  EXPECT_THAT(reg.status().message(), HasSubstr("获取 ACME 目录失败："));
  EXPECT_TRUE(reg.status().Has(core::ErrorKind::kUnavailable));
}

}  // namespace
}  // namespace kelpo::acme
