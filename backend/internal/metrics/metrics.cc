/*
 * Collects the program's metrics and renders them as Prometheus text. Counters and histograms
 * build up in a long-lived registry as operations and requests are reported, while renewal
 * attempts and the connection callback are stored under mu_ until a scrape. Render turns those
 * stored values and the caller's domain list into gauges in a temporary registry, then serializes
 * both registries together.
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
  // Reached for a value outside the enumerators. With no default case, compilers that check enum
  // switches can point out an operation that has no name here.
  return "unknown";
}

const char* PeerName(Peer peer) { return peer == Peer::kACME ? "acme" : "dns_api"; }

// The status class keeps the label set small: 2xx, 4xx, 5xx..., or "none"
// when the request got no answer.
std::string StatusClass(int status) {
  // 404 becomes "4xx" and 503 becomes "5xx", while 0 or 600 becomes "none".
  if (status < 100 || status > 599) return "none";
  return std::to_string(status / 100) + "xx";
}

double UnixSeconds(core::TimePoint t) {
  // Keeps the fraction of a second, since the duration is held as a double.
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// From a quick HTTPS check to an ACME order waiting out DNS propagation.
const prometheus::Histogram::BucketBoundaries kDurationBuckets = {0.1, 0.5, 1, 5, 15, 60, 300, 900, 1800};
// One HTTP exchange with a DNS API or the CA.
const prometheus::Histogram::BucketBoundaries kRequestBuckets = {0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};

}  // namespace

std::optional<int64_t> ReadResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  // The fields count pages: the first is the total size, read only to reach the resident count. If
  // the file is missing or malformed the result is empty.
  if (!(statm >> size >> resident)) return std::nullopt;
  // With 4096-byte pages, 2560 resident pages give 10485760 bytes.
  return resident * static_cast<int64_t>(::sysconf(_SC_PAGESIZE));
}

// The four families are registered in registry_, so it must be initialised before them. They are
// kept as plain pointers into that registry and are valid only while it lives.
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
                      .Register(*registry_)),
      requests_(&prometheus::BuildCounter()
                     .Name("kelpo_outbound_requests_total")
                     .Help("Requests to DNS APIs and the ACME CA, by peer, provider and status class")
                     .Register(*registry_)),
      request_durations_(&prometheus::BuildHistogram()
                              .Name("kelpo_outbound_request_duration_seconds")
                              .Help("Duration of requests to DNS APIs and the ACME CA, by peer, provider and status class")
                              .Register(*registry_)) {}

Registry::~Registry() = default;

// Add returns the existing metric when the labels were used before, so repeated calls build up one
// series. A successful issue taking 12 seconds raises the issue/success counter by one and falls
// in the bucket up to 15 seconds.
void Registry::Observe(Operation op, bool ok, double seconds) {
  const prometheus::Labels labels = {{"operation", OperationName(op)}, {"result", ok ? "success" : "failure"}};
  operations_->Add(labels).Increment();
  durations_->Add(labels, kDurationBuckets).Observe(seconds);
}

// Each new provider text starts another set of series that later scrapes repeat, so it should come
// from a small, fixed set of names. Status 429 after 0.3 seconds counts as "4xx" in the bucket up
// to 0.5 seconds.
void Registry::ObserveRequest(Peer peer, const std::string& provider, int status, double seconds) {
  const prometheus::Labels labels = {{"peer", PeerName(peer)}, {"provider", provider}, {"status", StatusClass(status)}};
  requests_->Add(labels).Increment();
  request_durations_->Add(labels, kRequestBuckets).Observe(seconds);
}

void Registry::RecordRenewalAttempt(const std::string& domain_id, core::TimePoint at, bool ok) {
  std::lock_guard<std::mutex> lock(mu_);
  // Replaces the previous attempt, so only the latest one per domain id is reported.
  renewal_attempts_[domain_id] = Attempt{at, ok};
}

// An empty function is allowed; Render then leaves the connection gauge out.
void Registry::SetOpenConnections(std::function<int64_t()> count) {
  std::lock_guard<std::mutex> lock(mu_);
  open_connections_ = std::move(count);
}

std::string Registry::Render(const std::vector<DomainCertificate>& domains) const {
  // Per-scrape facts live in a registry of their own so a deleted domain
  // leaves no stale series behind.
  prometheus::Registry scrape;
  // The returned family belongs to scrape, so the references below are usable only until Render
  // returns.
  const auto gauge = [&scrape](const char* name, const char* help) -> prometheus::Family<prometheus::Gauge>& {
    return prometheus::BuildGauge().Name(name).Help(help).Register(scrape);
  };
  auto& expiry = gauge("kelpo_certificate_expiry_timestamp_seconds",
                       "Not-after time of the domain's current certificate, unix seconds");
  auto& issued = gauge("kelpo_certificate_issue_timestamp_seconds",
                       "Not-before time of the domain's current certificate, unix seconds");
  auto& window_start = gauge("kelpo_renewal_window_start_timestamp_seconds",
                             "Start of the renewal window the CA suggests for the domain's certificate, unix seconds");
  auto& window_end = gauge("kelpo_renewal_window_end_timestamp_seconds",
                           "End of the renewal window the CA suggests for the domain's certificate, unix seconds");
  auto& attempted = gauge("kelpo_renewal_last_attempt_timestamp_seconds",
                          "When this process last tried to renew the domain's certificate, unix seconds");
  auto& succeeded = gauge("kelpo_renewal_last_attempt_success", "1 when the domain's last renewal attempt succeeded, else 0");
  for (const DomainCertificate& d : domains) {
    const prometheus::Labels labels{{"domain", d.domain}};
    // A missing time adds no series; a zero would read as a date in 1970.
    if (d.not_after) expiry.Add(labels).Set(UnixSeconds(*d.not_after));
    if (d.not_before) issued.Add(labels).Set(UnixSeconds(*d.not_before));
    if (d.window_start) window_start.Add(labels).Set(UnixSeconds(*d.window_start));
    if (d.window_end) window_end.Add(labels).Set(UnixSeconds(*d.window_end));
  }
  std::function<int64_t()> open_connections;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Copies the callback so that it can run after the lock is released. It may then take locks of
    // its own or call back into this object without a deadlock on mu_.
    open_connections = open_connections_;
    for (const DomainCertificate& d : domains) {
      // A domain without an id, or without an attempt recorded in this process, gets neither
      // attempt gauge. Entries for domains not in the list are not reported.
      const auto attempt = d.id.empty() ? renewal_attempts_.end() : renewal_attempts_.find(d.id);
      if (attempt == renewal_attempts_.end()) continue;
      attempted.Add({{"domain", d.domain}}).Set(UnixSeconds(attempt->second.at));
      succeeded.Add({{"domain", d.domain}}).Set(attempt->second.ok ? 1 : 0);
    }
  }
  if (open_connections) {
    gauge("kelpo_open_connections", "Connections the listener holds open")
        .Add({})
        .Set(static_cast<double>(open_connections()));
  }
  gauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds")
      .Add({})
      .Set(UnixSeconds(started_));
  // The gauge is left out, not set to zero, when the memory size cannot be read.
  if (const std::optional<int64_t> resident = ReadResidentBytes()) {
    gauge("process_resident_memory_bytes", "Resident memory size in bytes").Add({}).Set(static_cast<double>(*resident));
  }
  // The two registries use different metric names, so joining their families does not put the same
  // name in the output twice.
  std::vector<prometheus::MetricFamily> families = registry_->Collect();
  std::vector<prometheus::MetricFamily> facts = scrape.Collect();
  families.insert(families.end(), facts.begin(), facts.end());
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace kelpo::metrics
