/*
 * Checks the metrics text from the scraper's side: each test that renders builds its own Registry,
 * feeds it, and reads single sample lines back out of the text with Sample. Values are compared as
 * strings, so number formatting counts too. Absence is checked by searching the whole output for a
 * label or name, which also catches it in an unexpected series.
 */
#include "backend/internal/metrics/metrics.h"

#include <gtest/gtest.h>

#include <regex>

namespace kelpo::metrics {
namespace {

using std::chrono::seconds;

core::TimePoint At(int64_t unix_seconds) { return core::TimePoint(seconds(unix_seconds)); }

// The value of one sample line "NAME{LABELS} VALUE", or "" when absent.
std::string Sample(const std::string& text, const std::string& series) {
  // The trailing space makes the series match whole: a longer name with the same beginning does
  // not match, and the labels must agree in text and order.
  const std::string prefix = series + " ";
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    // A last line without a newline runs to the end of the text; `end + 1` then ends the loop.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    // Searching back from position 0 tests only the start of the line, so HELP and TYPE lines,
    // which begin with #, are passed over.
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    at = end + 1;
  }
  return "";
}

TEST(MetricsRegistry, CountsAndTimesOperationsByResult) {
  Registry registry(At(1'700'000'000));
  // The two successes sum to 12.5 + 0.2 = 12.7. Buckets are cumulative: only 0.2 is within
  // le="0.5", while le="15" holds both. The failure's 3 seconds belong to another series.
  registry.Observe(Operation::kIssue, true, 12.5);
  registry.Observe(Operation::kIssue, true, 0.2);
  registry.Observe(Operation::kIssue, false, 3);
  registry.Observe(Operation::kHTTPSCheck, false, 0.05);
  const std::string text = registry.Render({});
  struct Case {
    std::string series, value;
  } cases[] = {
      {R"(kelpo_operations_total{operation="issue",result="success"})", "2"},
      {R"(kelpo_operations_total{operation="issue",result="failure"})", "1"},
      {R"(kelpo_operations_total{operation="https_check",result="failure"})", "1"},
      {R"(kelpo_operation_duration_seconds_count{operation="issue",result="success"})", "2"},
      {R"(kelpo_operation_duration_seconds_sum{operation="issue",result="success"})", "12.7"},
      {R"(kelpo_operation_duration_seconds_bucket{operation="issue",result="success",le="0.5"})", "1"},
      {R"(kelpo_operation_duration_seconds_bucket{operation="issue",result="success",le="15"})", "2"},
      {"process_start_time_seconds", "1700000000"},
  };
  for (const Case& c : cases) EXPECT_EQ(Sample(text, c.series), c.value) << c.series << "\n" << text;
  // No series for what never happened.
  EXPECT_EQ(text.find(R"(operation="renewal")"), std::string::npos);
}

TEST(MetricsRegistry, EachScrapeShowsTheDomainsGivenAndNoOthers) {
  Registry registry(At(0));
  const std::string first = registry.Render({
      {.domain = "a.example",
       .not_before = At(1'700'000'000),
       .not_after = At(1'707'776'000),
       .window_start = At(1'705'000'000),
       .window_end = At(1'705'172'800)},
      {.domain = "pending.example"},
  });
  EXPECT_EQ(Sample(first, R"(kelpo_renewal_window_start_timestamp_seconds{domain="a.example"})"), "1705000000");
  EXPECT_EQ(Sample(first, R"(kelpo_renewal_window_end_timestamp_seconds{domain="a.example"})"), "1705172800");
  EXPECT_EQ(Sample(first, R"(kelpo_certificate_expiry_timestamp_seconds{domain="a.example"})"), "1707776000");
  EXPECT_EQ(Sample(first, R"(kelpo_certificate_issue_timestamp_seconds{domain="a.example"})"), "1700000000");
  EXPECT_EQ(first.find("pending.example"), std::string::npos) << "a domain without a certificate has no time";
  // The same registry with an empty list: domain series must come from each call's argument and
  // not persist between scrapes.
  const std::string second = registry.Render({});
  EXPECT_EQ(second.find("a.example"), std::string::npos) << "a removed domain leaves no stale series";
}

TEST(MetricsRegistry, CountsOutsideRequestsByPeerProviderAndStatusClass) {
  Registry registry(At(0));
  // 200 and 201 share the 2xx series: count 2, sum 0.04 + 0.2 = 0.24, and only 0.04 within
  // le="0.05".
  registry.ObserveRequest(Peer::kDNSAPI, "cloudflare", 200, 0.04);
  registry.ObserveRequest(Peer::kDNSAPI, "cloudflare", 201, 0.2);
  registry.ObserveRequest(Peer::kDNSAPI, "aliyun", 503, 1.5);
  registry.ObserveRequest(Peer::kACME, "acme", 0, 30);  // no answer at all
  const std::string text = registry.Render({});
  struct Case {
    std::string series, value;
  } cases[] = {
      {R"(kelpo_outbound_requests_total{peer="dns_api",provider="cloudflare",status="2xx"})", "2"},
      {R"(kelpo_outbound_requests_total{peer="dns_api",provider="aliyun",status="5xx"})", "1"},
      {R"(kelpo_outbound_requests_total{peer="acme",provider="acme",status="none"})", "1"},
      {R"(kelpo_outbound_request_duration_seconds_sum{peer="dns_api",provider="cloudflare",status="2xx"})", "0.24"},
      {R"(kelpo_outbound_request_duration_seconds_bucket{peer="dns_api",provider="cloudflare",status="2xx",le="0.05"})",
       "1"},
  };
  for (const Case& c : cases) EXPECT_EQ(Sample(text, c.series), c.value) << c.series << "\n" << text;
}

TEST(MetricsRegistry, LastRenewalAttemptPerDomainAndOpenConnections) {
  Registry registry(At(0));
  registry.RecordRenewalAttempt("d-1", At(1'700'000'000), true);
  registry.RecordRenewalAttempt("d-1", At(1'700'000'600), false);  // the latest counts
  registry.RecordRenewalAttempt("d-gone", At(1'700'000'000), true);
  // Attempts are found by id but labelled by domain name: d-1 appears as a.example with the later
  // time and 0 for failure, d-2 has no attempt, and d-gone matches no listed domain.
  std::string text = registry.Render({{.domain = "a.example", .id = "d-1"}, {.domain = "b.example", .id = "d-2"}});
  EXPECT_EQ(Sample(text, R"(kelpo_renewal_last_attempt_timestamp_seconds{domain="a.example"})"), "1700000600");
  EXPECT_EQ(Sample(text, R"(kelpo_renewal_last_attempt_success{domain="a.example"})"), "0");
  EXPECT_EQ(text.find("b.example"), std::string::npos) << "never attempted: no series";
  EXPECT_EQ(text.find("d-gone"), std::string::npos);
  EXPECT_EQ(text.find("kelpo_open_connections"), std::string::npos) << "no listener: no figure";
  int64_t open = 3;
  // The callback refers to `open` itself, so `open` must be alive at each later Render that calls
  // it.
  registry.SetOpenConnections([&open] { return open; });
  EXPECT_EQ(Sample(registry.Render({}), "kelpo_open_connections"), "3");
  open = 7;  // read at each scrape
  EXPECT_EQ(Sample(registry.Render({}), "kelpo_open_connections"), "7");
}

TEST(MetricsRegistry, ReportsThisProcesssResidentMemory) {
  const std::optional<int64_t> resident = ReadResidentBytes();
  // Stops the test when there is no value, because the next line dereferences it.
  ASSERT_TRUE(resident.has_value());
  EXPECT_GT(*resident, 1 << 20);
  const std::string value = Sample(Registry(At(0)).Render({}), "process_resident_memory_bytes");
  // The size varies between runs, so only its form is checked: digits, possibly with an exponent
  // as in 5.2e+07. An absent series yields "", which the pattern refuses.
  EXPECT_TRUE(std::regex_match(value, std::regex(R"([0-9.e+]+)"))) << value;
}

}  // namespace
}  // namespace kelpo::metrics
