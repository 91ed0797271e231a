#include "desktop/on_demand_pool.h"

namespace kelpo::desktop {

void OnDemandPool::enqueue(std::function<void()> job) {
  std::lock_guard lock(mu_);
  jobs_.push_back(std::move(job));
  // A waiting worker takes it; otherwise a new one starts while allowed. At
  // the limit the job waits for the next free worker.
  if (idle_ >= jobs_.size() || workers_.size() >= max_threads_) {
    ready_.notify_one();
    return;
  }
  workers_.emplace_back([this] { Work(); });
}

void OnDemandPool::shutdown() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    workers.swap(workers_);
  }
  ready_.notify_all();
  for (std::thread& t : workers) {
    if (t.joinable()) t.join();
  }
}

size_t OnDemandPool::threads() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

size_t OnDemandPool::idle() const {
  std::lock_guard lock(mu_);
  return idle_;
}

void OnDemandPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) return;  // stopping and drained
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

}  // namespace kelpo::desktop
