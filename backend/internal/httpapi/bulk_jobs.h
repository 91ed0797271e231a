// Bulk jobs: one action over many domains, run in the background by a few
// workers at once, with a result per domain that can be read while the job
// runs. Finished jobs are kept for a while so their results can be fetched;
// the number of jobs held is bounded.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/internal/core/context.h"
#include "backend/internal/core/env.h"
#include "backend/internal/core/status.h"

namespace kelpo::httpapi {

struct BulkItem {
  std::string domain_id, name;
};

// What one domain's step ended with; `message` is shown to the operator.
struct BulkStepResult {
  bool ok = false;
  std::string message;
};

// Runs the action for one domain on a worker thread; `ctx` ends when the
// jobs are shut down.
using BulkStep = std::function<BulkStepResult(const core::Context& ctx, const BulkItem& item)>;

struct BulkLimits {
  int concurrency = 3;  // workers per job
  size_t max_jobs = 16;  // held at once, running or finished
  core::Duration keep_finished = std::chrono::minutes(30);
};

class BulkJobs {
 public:
  explicit BulkJobs(core::Env* env, BulkLimits limits = {});
  // Cancels the running jobs and waits for their workers.
  ~BulkJobs();
  BulkJobs(const BulkJobs&) = delete;
  BulkJobs& operator=(const BulkJobs&) = delete;

  // The new job's ID; refused with kBusy while max_jobs are still running.
  core::Result<std::string> Start(std::string action, std::vector<BulkItem> items, BulkStep step);
  // {"id","action","total","done","failed","finished","results":[...]};
  // none for an unknown (or expired) job.
  std::optional<nlohmann::json> Progress(const std::string& id);
  // Waits until the job has finished or `limit` has passed; false when it
  // has not finished (or is unknown).
  bool Wait(const std::string& id, core::Duration limit);

 private:
  struct Job;
  void Work(Job* job) const;
  // Takes the jobs to be dropped out of the table (under mu_).
  std::vector<std::shared_ptr<Job>> Evict(core::TimePoint now, bool make_room);

  core::Env* const env_;
  const BulkLimits limits_;
  const std::pair<core::Context, core::Context::CancelFn> background_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Job>> jobs_;
};

}  // namespace kelpo::httpapi
