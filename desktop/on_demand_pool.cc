#include "desktop/on_demand_pool.h"

namespace kelpo::desktop {

void OnDemandPool::enqueue(std::function<void()> job) {
  std::lock_guard lock(mu_);
  if (stopping_) return;  // no worker would be joined for it
  jobs_.push_back(std::move(job));
  // A waiting worker takes it; otherwise a new one starts while allowed. At
  // the limit the job waits for the next free worker.
  if (idle_ >= jobs_.size() || workers_.size() >= max_threads_) {
    // A spinning worker sees the job without being woken.
    if (spinning_ < jobs_.size()) ready_.notify_one();
    pending_.store(jobs_.size(), std::memory_order_release);
    return;
  }
  pending_.store(jobs_.size(), std::memory_order_release);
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
    if (jobs_.empty() && !stopping_) {
      // Under a steady stream of short requests the next job usually comes
      // within microseconds: waiting for it awake spares the wake-up of a
      // sleeping thread, which costs more than the request itself.
      ++spinning_;
      lock.unlock();
      const auto until = std::chrono::steady_clock::now() + kSpin;
      while (pending_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
      lock.lock();
      --spinning_;
    }
    ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) return;  // stopping and drained
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    pending_.store(jobs_.size(), std::memory_order_release);
    lock.unlock();
    job();
    lock.lock();
  }
}

}  // namespace kelpo::desktop
