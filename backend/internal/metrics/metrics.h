// Prometheus metrics of the service: counts and durations of certificate
// operations by result, and the text exposition that /metrics answers with
// per-domain certificate times and process facts added at each scrape.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/internal/core/env.h"

namespace prometheus {
class Registry;
template <typename T>
class Family;
class Counter;
class Histogram;
}  // namespace prometheus

namespace kelpo::metrics {

// What was done; the label value is the lower-case word.
enum class Operation { kIssue, kRenewal, kDeployment, kHTTPSCheck };

// Which outside service a request went to.
enum class Peer { kDNSAPI, kACME };

// One domain's current certificate. Labels carry only the domain name; `id`
// finds the domain's last renewal attempt.
struct DomainCertificate {
  std::string domain;
  std::optional<core::TimePoint> not_before;
  std::optional<core::TimePoint> not_after;
  std::string id;
  // The CA's suggested renewal window (ACME renewal information), when known.
  std::optional<core::TimePoint> window_start;
  std::optional<core::TimePoint> window_end;
};

// This process's resident set size from /proc/self/statm.
std::optional<int64_t> ReadResidentBytes();

class Registry {
 public:
  // `started`: when this process started (composition passes its clock's now).
  explicit Registry(core::TimePoint started);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Thread-safe; `ok` is the label result="success" or "failure".
  void Observe(Operation op, bool ok, double seconds);

  // One request to an outside service: `provider` names the DNS provider (or
  // the CA); `status` is the HTTP status, 0 when no answer came.
  void ObserveRequest(Peer peer, const std::string& provider, int status, double seconds);

  // The latest renewal attempt of a domain (kept for this process's life).
  void RecordRenewalAttempt(const std::string& domain_id, core::TimePoint at, bool ok);

  // Counts the connections the listener holds open at each scrape; unset
  // (window mode, no listener) leaves the figure out.
  void SetOpenConnections(std::function<int64_t()> count);

  // The text exposition format (version 0.0.4), with the process's start
  // time and resident memory.
  std::string Render(const std::vector<DomainCertificate>& domains) const;

 private:
  const core::TimePoint started_;
  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Counter>* operations_;
  prometheus::Family<prometheus::Histogram>* durations_;
  prometheus::Family<prometheus::Counter>* requests_;
  prometheus::Family<prometheus::Histogram>* request_durations_;

  struct Attempt {
    core::TimePoint at;
    bool ok;
  };
  mutable std::mutex mu_;
  std::map<std::string, Attempt> renewal_attempts_;  // by domain id
  std::function<int64_t()> open_connections_;
};

// The Content-Type of Render's text.
inline constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace kelpo::metrics
