/*
 * Exercises GET /metrics through the full handler, with secrets held in memory and a registry
 * whose start time is fixed. Each test first calls StartWithToken to choose the configured
 * reference, then scrapes from a chosen peer address without a session. Together they cover who is
 * let in, what a refusal looks like and which domains appear in the output.
 */
#include <gtest/gtest.h>

#include "backend/internal/httpapi/endpoint_fixture.h"
#include "backend/internal/httpapi/test_util.h"

namespace kelpo::httpapi::testing {
namespace {

constexpr char kTokenRef[] = "secret://metrics/token";
constexpr char kToken[] = "scrape-token-5f1c9e";

class MetricsEndpointTest : public EndpointTest {
 protected:
  // The token is stored under kTokenRef whatever reference is configured, so a test with an empty
  // reference shows that the configuration, not the store, decides.
  void StartWithToken(const std::string& token_ref) {
    secrets_.stored[kTokenRef] = {{"token", kToken}};
    Start(
        [this](Dependencies& d) {
          d.secrets = secretstore::Views::Of(&secrets_);
          d.metrics = &registry_;
        },
        [&](config::Config& cfg) { cfg.metrics.token_ref = token_ref; });
  }
  // A scrape without session, from `peer`, with an optional Authorization.
  Response Scrape(const std::string& peer, const std::string& authorization = "") {
    Headers headers;
    if (!authorization.empty()) headers.emplace("Authorization", authorization);
    return CallFrom(handler_, peer, "GET", "/metrics", std::move(headers));
  }

  MemorySecrets secrets_;
  // The fixed start time lets the tests look for an exact process_start_time_seconds value.
  metrics::Registry registry_{core::TimePoint(std::chrono::seconds(1'700'000'000))};
};

// The wrong tokens are near misses: one differs only in its last character and one is a true
// prefix, so a comparison that stopped early would let them in.
TEST_F(MetricsEndpointTest, LoopbackNeedsNoTokenAndOthersNeedTheConfiguredOne) {
  StartWithToken(kTokenRef);
  struct Case {
    const char* name;
    std::string peer, authorization;
    int status;
  } cases[] = {
      {"loopback, no token", "127.0.0.1:40000", "", 200},
      {"IPv6 loopback, no token", "[::1]:40000", "", 200},
      {"foreign peer, no token", "192.0.2.10:40000", "", 401},
      {"foreign peer, wrong token", "192.0.2.10:40000", "Bearer scrape-token-5f1c9f", 401},
      {"foreign peer, token as another scheme", "192.0.2.10:40000", std::string("Basic ") + kToken, 401},
      {"foreign peer, token prefix", "192.0.2.10:40000", "Bearer scrape-token", 401},
      {"foreign peer, the token", "192.0.2.10:40000", std::string("Bearer ") + kToken, 200},
  };
  for (const Case& c : cases) {
    const Response res = Scrape(c.peer, c.authorization);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    if (c.status == 200) {
      EXPECT_EQ(HeaderValue(res.headers, "Content-Type"), metrics::kContentType) << c.name;
      EXPECT_NE(res.body.find("process_start_time_seconds 1700000000"), std::string::npos) << c.name;
    } else {
      // The body is compared whole, so a refusal that revealed its cause, such as a mismatch
      // instead of a missing header, would fail here.
      EXPECT_EQ(res.body, R"({"error":"需要有效的指标访问令牌"})") << c.name;
      EXPECT_EQ(HeaderValue(res.headers, "WWW-Authenticate"), "Bearer") << c.name;
    }
    // Checked for accepted and refused scrapes alike, as neither may echo the token.
    EXPECT_EQ(res.body.find(kToken), std::string::npos) << c.name;
  }
}

TEST_F(MetricsEndpointTest, WithoutATokenReferenceOnlyLoopbackIsServed) {
  StartWithToken("");
  EXPECT_EQ(Scrape("127.0.0.1:40000").status, 200);
  // Even the right token is refused when no reference is configured.
  EXPECT_EQ(Scrape("192.0.2.10:40000", std::string("Bearer ") + kToken).status, 401);
}

TEST_F(MetricsEndpointTest, DomainsWithACertificateShowItsExpiry) {
  StartWithToken(kTokenRef);
  const std::string id = CreateDomain("a.example.com");
  // This domain gets no certificate state, so its name must be absent from the output.
  CreateDomain("b.example.com");
  const core::TimePoint expiry(std::chrono::seconds(1'800'000'000));
  // Sets only the domain's stored expiry and saves no certificate, so the metric has to come from
  // that stored value.
  ASSERT_TRUE(domains_->UpdateCertificateState(ctx_, id, "valid", expiry).ok());
  const Response res = Scrape("127.0.0.1:40000");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_NE(res.body.find(R"(kelpo_certificate_expiry_timestamp_seconds{domain="a.example.com"} 1800000000)"),
            std::string::npos)
      << res.body;
  EXPECT_EQ(res.body.find("b.example.com"), std::string::npos) << res.body;
}

}  // namespace
}  // namespace kelpo::httpapi::testing
