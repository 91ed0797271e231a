// /metrics through the built program, read by the Prometheus client
// library's own parser the way a scraper reads it.
#include <gtest/gtest.h>

#include "backend/internal/certificate/testcerts.h"
#include "backend/internal/core/timefmt.h"
#include "desktop/serve_fixture.h"

namespace kelpo::desktop::testing {
namespace {

// Every sample as "name{labels as sorted JSON}" -> value, read by the parser
// of Debian's python3-prometheus-client (hence the system interpreter).
constexpr const char* kParse = R"(
import json, sys
from prometheus_client.parser import text_string_to_metric_families
out = {}
for family in text_string_to_metric_families(sys.stdin.read()):
    for s in family.samples:
        out[s.name + json.dumps(s.labels, sort_keys=True)] = s.value
print(json.dumps(out))
)";

Json ParseExposition(const std::string& text) {
  const testsupport::CommandResult parsed = testsupport::RunShell("/usr/bin/python3 -c " + testsupport::Quote(kParse), text);
  EXPECT_EQ(parsed.exit_code, 0) << text;
  return Json::parse(parsed.output, nullptr, false);
}

// One scrape by a client without a session on this machine, parsed.
Json Scrape(int port, std::string* raw) {
  Client scraper(port);
  const Reply scrape = scraper.Do("GET", "/metrics");
  *raw = scrape.raw;
  EXPECT_EQ(scrape.status, 200) << scrape.raw;
  return scrape.status == 200 ? ParseExposition(scrape.raw) : Json();
}

double UnixSeconds(const Json& rfc3339) {
  const auto t = core::ParseRFC3339(rfc3339.get<std::string>());
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t ? std::chrono::duration<double>(t->time_since_epoch()).count() : -1;
}

TEST_F(ServeAPITest, MetricsShowAnImportedCertificateToTheLocalScraper) {
  const auto chain = certificate::testcerts::MakeChain({"www.example.com"});
  // The chain's root is trusted the way an operator's system store would.
  testsupport::TempDir trust;
  const std::string roots = trust.Join("roots.pem");
  testsupport::WriteAll(roots, chain.root.cert_pem);
  // The HTTPS check after the import meets a closed loopback port and fails.
  auto serve = StartSeeded("", {{"SSL_CERT_FILE", roots}, {"KELPO_HTTPS_CHECK_ADDRESS", "127.0.0.1:1"}});
  Client admin(serve->port());
  ASSERT_EQ(admin.Login("keeper", kAdminPassword).status, 200);
  Reply domain = admin.Do("POST", "/api/v1/domains", {{"name", "www.example.com"}, {"certificate_type", "single"}});
  ASSERT_EQ(domain.status, 201) << domain.raw;
  Reply import = admin.Upload("/api/v1/domains/" + domain.body["id"].get<std::string>() + "/certificate/import",
                              {{"certificate", chain.leaf.cert_pem},
                               {"private_key", chain.leaf.key_pem},
                               {"issuer_bundle", chain.intermediate.cert_pem}});
  EXPECT_EQ(import.status, 502) << import.raw;
  const Json& saved = import.body["certificate"]["saved"];
  ASSERT_FALSE(saved.value("fingerprint_sha256", "").empty()) << import.raw << "\n" << Log();

  // No session, no token: the scraper on this machine.
  Reply scrape;
  const Json samples = Scrape(serve->port(), &scrape.raw);
  ASSERT_TRUE(samples.is_object()) << scrape.raw;
  const std::string labels = R"({"domain": "www.example.com"})";
  EXPECT_EQ(samples.value("kelpo_certificate_expiry_timestamp_seconds" + labels, 0.0), UnixSeconds(saved["not_after"]))
      << scrape.raw;
  EXPECT_EQ(samples.value("kelpo_certificate_issue_timestamp_seconds" + labels, 0.0), UnixSeconds(saved["not_before"]))
      << scrape.raw;
  EXPECT_GT(samples.value("process_resident_memory_bytes{}", 0.0), 1 << 20);
  const std::string failed_checks = R"({"operation": "https_check", "result": "failure"})";
  EXPECT_GE(samples.value("kelpo_operations_total" + failed_checks, 0.0), 1) << scrape.raw;
  EXPECT_EQ(samples.value("kelpo_operations_total" + failed_checks, 0.0),
            samples.value("kelpo_operation_duration_seconds_count" + failed_checks, -1.0));
  const double started = samples.value("process_start_time_seconds{}", 0.0);
  EXPECT_GT(started, UnixSeconds(saved["not_before"]) - 86400);
  // Neither a secret nor a path shows up.
  for (const std::string& hidden : {std::string("PRIVATE KEY"), std::string("secret://"), base_.path()}) {
    EXPECT_EQ(scrape.raw.find(hidden), std::string::npos) << hidden;
  }
  // What a proxy on this machine forwards is not the local scraper.
  Client scraper(serve->port());
  EXPECT_EQ(scraper.Do("GET", "/metrics", nullptr, {{"X-Forwarded-For", "203.0.113.9"}}).status, 401);
}

TEST_F(ServeAPITest, MetricsShowARenewalAgainstPebbleAndTheRequestsItMade) {
  auto serve = StartSeeded();
  Client admin(serve->port());
  ASSERT_FALSE(CreateDomain(admin, "renewed.example.com").empty());
  // Without a certificate the domain is due: the run orders one from Pebble.
  Reply run = admin.Do("POST", "/api/v1/renewal/run");
  ASSERT_EQ(run.status, 200) << run.raw;
  const Json listed = admin.Do("GET", "/api/v1/domains").body;
  ASSERT_EQ(listed["items"].size(), 1u) << listed.dump();
  const Json& expires_at = listed["items"][0]["expires_at"];
  ASSERT_TRUE(expires_at.is_string()) << listed.dump() << Log();

  Reply scrape;
  const Json samples = Scrape(serve->port(), &scrape.raw);
  ASSERT_TRUE(samples.is_object()) << scrape.raw;
  const std::string labels = R"({"domain": "renewed.example.com"})";
  EXPECT_EQ(samples.value("kelpo_certificate_expiry_timestamp_seconds" + labels, 0.0), UnixSeconds(expires_at))
      << scrape.raw;
  const double attempted = samples.value("kelpo_renewal_last_attempt_timestamp_seconds" + labels, 0.0);
  EXPECT_GT(attempted, samples.value("process_start_time_seconds{}", 0.0) - 1) << scrape.raw;
  EXPECT_TRUE(samples.contains("kelpo_renewal_last_attempt_success" + labels)) << scrape.raw;
  // The order went to the CA and the challenge record to the DNS API.
  EXPECT_GE(samples.value(R"(kelpo_outbound_requests_total{"peer": "acme", "provider": "letsencrypt", "status": "2xx"})",
                          0.0),
            4)
      << scrape.raw;
  EXPECT_GE(samples.value(
                R"(kelpo_outbound_requests_total{"peer": "dns_api", "provider": "cloudflare", "status": "2xx"})", 0.0),
            2)
      << scrape.raw;
  EXPECT_GE(samples.value("kelpo_open_connections{}", 0.0), 1) << scrape.raw;  // the scrape's own
  EXPECT_EQ(scrape.raw.find(peers_->cloudflare->url()), std::string::npos) << "no URL in a label";
}

}  // namespace
}  // namespace kelpo::desktop::testing
