/*
 * Keeps bulk jobs in memory and runs each on its own few threads. Start registers a job and
 * launches workers, which take items by index until none is left; Progress and Wait find the job
 * under mu_ and then read it under its own lock. Where both locks are held, mu_ is taken first. No
 * timer removes finished jobs: that happens when Start or Progress is called.
 */
#include "backend/internal/httpapi/bulk_jobs.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "backend/internal/domain/domain.h"

namespace kelpo::httpapi {

// mu guards the progress fields. The step and the items are set before the workers start and
// results is not resized afterwards, so workers read them without the lock.
struct BulkJobs::Job {
  struct Result {
    BulkItem item;
    std::string status = "pending";  // "running", "succeeded", "failed"
    std::string message;
  };

  std::string id, action;
  BulkStep step;
  core::TimePoint created;

  std::mutex mu;
  std::condition_variable ended;
  std::vector<Result> results;
  size_t next = 0;  // the first result no worker has taken
  int done = 0, failed = 0;
  int workers_left = 0;
  std::optional<core::TimePoint> finished_at;
  std::vector<std::thread> workers;

  // Must not run while mu_ or this job's mu is held: the join waits for workers that still need mu
  // to finish.
  ~Job() {
    for (std::thread& t : workers) {
      if (t.joinable()) t.join();
    }
  }
};

BulkJobs::BulkJobs(core::Env* env, BulkLimits limits)
    : env_(env), limits_(limits), background_(core::Context::WithCancel(core::Context::Background())) {}

BulkJobs::~BulkJobs() {
  // Cancel first, so steps that watch the context return early and the joins below are short.
  background_.second();
  std::map<std::string, std::shared_ptr<Job>> jobs;
  {
    std::lock_guard<std::mutex> lock(mu_);
    jobs.swap(jobs_);
  }
  jobs.clear();  // joins every worker
}

void BulkJobs::Work(Job* job) const {
  const core::Context& ctx = background_.first;
  for (;;) {
    size_t index = 0;
    {
      std::lock_guard<std::mutex> lock(job->mu);
      if (job->next == job->results.size()) break;
      index = job->next++;
      job->results[index].status = "running";
    }
    BulkStepResult r;
    // After shutdown the remaining items are still taken, but are marked failed without running
    // the step.
    if (ctx.Done()) {
      r.message = "批量任务已停止";
    } else {
      // Runs unlocked so other workers and readers can go on; this index belongs to this worker
      // alone.
      r = job->step(ctx, job->results[index].item);
    }
    std::lock_guard<std::mutex> lock(job->mu);
    Job::Result& slot = job->results[index];
    slot.status = r.ok ? "succeeded" : "failed";
    slot.message = std::move(r.message);
    ++(r.ok ? job->done : job->failed);
  }
  std::lock_guard<std::mutex> lock(job->mu);
  // The last worker out ends the job, so finished_at implies that every result is written.
  if (--job->workers_left == 0) {
    job->finished_at = env_->Now();
    job->ended.notify_all();
  }
}

// Call with mu_ held. Dropped jobs are returned so the caller can let them go after unlocking.
// Running jobs are not dropped.
std::vector<std::shared_ptr<BulkJobs::Job>> BulkJobs::Evict(core::TimePoint now, bool make_room) {
  std::vector<std::shared_ptr<Job>> dropped;
  std::optional<std::string> oldest;  // the finished job that ended first
  core::TimePoint oldest_end{};
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    std::optional<core::TimePoint> end;
    {
      std::lock_guard<std::mutex> lock(it->second->mu);
      end = it->second->finished_at;
    }
    if (end && now - *end >= limits_.keep_finished) {
      dropped.push_back(it->second);
      it = jobs_.erase(it);
      continue;
    }
    if (end && (!oldest || *end < oldest_end)) {
      oldest = it->first;
      oldest_end = *end;
    }
    ++it;
  }
  // Removes at most one unexpired job, the earliest to finish, and just when the table is full.
  if (make_room && jobs_.size() >= limits_.max_jobs && oldest) {
    dropped.push_back(jobs_.at(*oldest));
    jobs_.erase(*oldest);
  }
  return dropped;
}

core::Result<std::string> BulkJobs::Start(std::string action, std::vector<BulkItem> items, BulkStep step) {
  auto job = std::make_shared<Job>();
  job->id = domain::NewID();
  job->action = std::move(action);
  job->step = std::move(step);
  job->created = env_->Now();
  for (BulkItem& item : items) job->results.push_back({.item = std::move(item)});
  // With a concurrency of 3, seven items get 3 workers and two get 2. An empty list still gets
  // one, which is what marks the job finished.
  const int workers = std::clamp(static_cast<int>(job->results.size()), 1, std::max(1, limits_.concurrency));
  job->workers_left = workers;

  std::vector<std::shared_ptr<Job>> dropped;  // destroyed (joined) after the lock
  {
    std::lock_guard<std::mutex> lock(mu_);
    dropped = Evict(job->created, true);
    // Still full after eviction means every place is held by a running job.
    if (jobs_.size() >= limits_.max_jobs) {
      return core::Status::Error("正在执行的批量任务过多", core::ErrorKind::kBusy);
    }
    jobs_[job->id] = job;
    // The workers start under the job's lock so none can finish the job
    // before every thread is recorded.
    std::lock_guard<std::mutex> job_lock(job->mu);
    // A worker holds no reference: the job outlives it, since dropping the
    // job joins its workers.
    for (int i = 0; i < workers; ++i) job->workers.emplace_back([this, raw = job.get()] { Work(raw); });
  }
  return job->id;
}

std::optional<nlohmann::json> BulkJobs::Progress(const std::string& id) {
  std::shared_ptr<Job> job;
  std::vector<std::shared_ptr<Job>> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    dropped = Evict(env_->Now(), false);
    if (auto it = jobs_.find(id); it != jobs_.end()) job = it->second;
  }
  if (!job) return std::nullopt;
  std::lock_guard<std::mutex> lock(job->mu);
  nlohmann::json results = nlohmann::json::array();
  for (const Job::Result& r : job->results) {
    results.push_back(
        {{"domain_id", r.item.domain_id}, {"name", r.item.name}, {"status", r.status}, {"message", r.message}});
  }
  return nlohmann::json{{"id", job->id},
                        {"action", job->action},
                        {"total", job->results.size()},
                        {"done", job->done},
                        {"failed", job->failed},
                        {"finished", job->finished_at.has_value()},
                        {"results", std::move(results)}};
}

// Returns false for an unknown id as well as on timeout. It evicts nothing.
bool BulkJobs::Wait(const std::string& id, core::Duration limit) {
  std::shared_ptr<Job> job;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = jobs_.find(id); it != jobs_.end()) job = it->second;
  }
  if (!job) return false;
  std::unique_lock<std::mutex> lock(job->mu);
  return job->ended.wait_for(lock, limit, [&] { return job->finished_at.has_value(); });
}

}  // namespace kelpo::httpapi
