/*
 * Counts and times certificate operations in a long-lived Prometheus registry and renders it as
 * text on request. Observe feeds that registry as operations finish. Render adds values true only
 * at that moment, namely certificate times, process start and resident memory, through a temporary
 * registry, then serializes both sets together.
 */
#include "backend/internal/metrics/metrics.h"

#include <unistd.h>

#include <fstream>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

namespace kelpo::metrics {
namespace {

const char* OperationName(Operation op) {
  switch (op) {
    case Operation::kIssue: return "issue";
    case Operation::kRenewal: return "renewal";
    case Operation::kDeployment: return "deployment";
    case Operation::kHTTPSCheck: return "https_check";
  }
  // Keeps the label valid for a value cast from outside the enumeration.
  return "unknown";
}

// Uses a double, so fractions of a second are kept.
double UnixSeconds(core::TimePoint t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// From a quick HTTPS check to an ACME order waiting out DNS propagation.
const prometheus::Histogram::BucketBoundaries kDurationBuckets = {0.1, 0.5, 1, 5, 15, 60, 300, 900, 1800};

}  // namespace

// The first two fields of statm are total and resident size, both counted in pages, so the second
// is multiplied by the page size: 1000 pages of 4096 bytes give 4096000. If the file can't be
// opened or parsed, the result is empty rather than zero.
std::optional<int64_t> ReadResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) return std::nullopt;
  return resident * static_cast<int64_t>(::sysconf(_SC_PAGESIZE));
}

// The two families are registered through *registry_, so registry_ must stay declared before them
// in the class. The registry owns the families; the raw pointers are valid as long as it lives.
Registry::Registry(core::TimePoint started)
    : started_(started),
      registry_(std::make_shared<prometheus::Registry>()),
      operations_(&prometheus::BuildCounter()
                       .Name("kelpo_operations_total")
                       .Help("Certificate operations finished, by operation and result")
                       .Register(*registry_)),
      durations_(&prometheus::BuildHistogram()
                      .Name("kelpo_operation_duration_seconds")
                      .Help("Duration of certificate operations, by operation and result")
                      .Register(*registry_)) {}

Registry::~Registry() = default;

void Registry::Observe(Operation op, bool ok, double seconds) {
  const prometheus::Labels labels = {{"operation", OperationName(op)}, {"result", ok ? "success" : "failure"}};
  // Add returns the existing series when these labels were seen before, so repeated calls
  // accumulate in one counter instead of creating new ones.
  operations_->Add(labels).Increment();
  // Bucket bounds are upper limits in seconds, so a 42-second operation falls in the bucket that
  // ends at 60.
  durations_->Add(labels, kDurationBuckets).Observe(seconds);
}

std::string Registry::Render(const std::vector<DomainCertificate>& domains) const {
  // Per-scrape facts live in a registry of their own so a deleted domain
  // leaves no stale series behind.
  prometheus::Registry scrape;
  auto& expiry = prometheus::BuildGauge()
                     .Name("kelpo_certificate_expiry_timestamp_seconds")
                     .Help("Not-after time of the domain's current certificate, unix seconds")
                     .Register(scrape);
  auto& issued = prometheus::BuildGauge()
                     .Name("kelpo_certificate_issue_timestamp_seconds")
                     .Help("Not-before time of the domain's current certificate, unix seconds")
                     .Register(scrape);
  for (const DomainCertificate& d : domains) {
    // A missing time produces no series at all; a zero would read as a certificate that expired in
    // 1970. If a domain is listed twice, the later entry's value overwrites the earlier one.
    if (d.not_after) expiry.Add({{"domain", d.domain}}).Set(UnixSeconds(*d.not_after));
    if (d.not_before) issued.Add({{"domain", d.domain}}).Set(UnixSeconds(*d.not_before));
  }
  prometheus::BuildGauge()
      .Name("process_start_time_seconds")
      .Help("Start time of the process since unix epoch in seconds")
      .Register(scrape)
      .Add({})
      .Set(UnixSeconds(started_));
  // When memory can't be read the metric is left out, and the rest of the page is still served.
  if (const std::optional<int64_t> resident = ReadResidentBytes()) {
    prometheus::BuildGauge()
        .Name("process_resident_memory_bytes")
        .Help("Resident memory size in bytes")
        .Register(scrape)
        .Add({})
        .Set(static_cast<double>(*resident));
  }
  std::vector<prometheus::MetricFamily> families = registry_->Collect();
  std::vector<prometheus::MetricFamily> facts = scrape.Collect();
  // Joining the lists is valid because the two registries share no metric name; a family added to
  // both would appear twice in the output.
  families.insert(families.end(), facts.begin(), facts.end());
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace kelpo::metrics
