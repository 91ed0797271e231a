// Prometheus metrics of the service: counts and durations of certificate
// operations by result, and the text exposition that /metrics answers with
// per-domain certificate times and process facts added at each scrape.
#pragma once

#include <memory>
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

// One domain's current certificate. Labels carry only the domain name.
struct DomainCertificate {
  std::string domain;
  std::optional<core::TimePoint> not_before;
  std::optional<core::TimePoint> not_after;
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

  // The text exposition format (version 0.0.4), with the process's start
  // time and resident memory.
  std::string Render(const std::vector<DomainCertificate>& domains) const;

 private:
  const core::TimePoint started_;
  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Counter>* operations_;
  prometheus::Family<prometheus::Histogram>* durations_;
};

// The Content-Type of Render's text.
inline constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace kelpo::metrics
