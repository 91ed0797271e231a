/*
 * Checks the metrics registry through the text it renders: observations and certificate times go
 * in, Render returns the text, and Sample picks out one series for comparison. Registries get a
 * fixed start time, which is why process_start_time_seconds can be compared exactly. The memory
 * test reads the live process, so it checks a lower bound and the form of the value instead of a
 * fixed number.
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
  // The trailing space makes the match cover the whole series, so one whose text merely starts the
  // same way is not taken for it.
  const std::string prefix = series + " ";
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    // A last line without a newline ends at the end of the text; "at" then moves past it and the
    // loop stops.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    at = end + 1;
  }
  return "";
}

TEST(MetricsRegistry, CountsAndTimesOperationsByResult) {
  Registry registry(At(1'700'000'000));
  registry.Observe(Operation::kIssue, true, 12.5);
  registry.Observe(Operation::kIssue, true, 0.2);
  registry.Observe(Operation::kIssue, false, 3);
  registry.Observe(Operation::kHTTPSCheck, false, 0.05);
  const std::string text = registry.Render({});
  // The successful issues took 12.5 and 0.2, so their sum is 12.7. Buckets are cumulative: 0.5
  // holds only the shorter one, 15 holds both. The failed issue of 3 must stay out of these
  // series.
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
      {.domain = "a.example", .not_before = At(1'700'000'000), .not_after = At(1'707'776'000)},
      {.domain = "pending.example"},
  });
  EXPECT_EQ(Sample(first, R"(kelpo_certificate_expiry_timestamp_seconds{domain="a.example"})"), "1707776000");
  EXPECT_EQ(Sample(first, R"(kelpo_certificate_issue_timestamp_seconds{domain="a.example"})"), "1700000000");
  EXPECT_EQ(first.find("pending.example"), std::string::npos) << "a domain without a certificate has no time";
  // Rendering the same registry again shows that it keeps no domains from the first call.
  const std::string second = registry.Render({});
  EXPECT_EQ(second.find("a.example"), std::string::npos) << "a removed domain leaves no stale series";
}

TEST(MetricsRegistry, ReportsThisProcesssResidentMemory) {
  const std::optional<int64_t> resident = ReadResidentBytes();
  ASSERT_TRUE(resident.has_value());
  EXPECT_GT(*resident, 1 << 20);
  // Sample gives "" for a missing series, which the pattern rejects because it needs at least one
  // character. An exponent form is accepted.
  const std::string value = Sample(Registry(At(0)).Render({}), "process_resident_memory_bytes");
  EXPECT_TRUE(std::regex_match(value, std::regex(R"([0-9.e+]+)"))) << value;
}

}  // namespace
}  // namespace kelpo::metrics
