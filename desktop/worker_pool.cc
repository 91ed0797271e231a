/*
 * Runs jobs in arrival order on threads started on demand. Submit queues under mu_ and leaves the
 * job to an existing worker or starts one; each thread loops in Work until shutdown finds the
 * queue empty. Jobs run with mu_ released, so they can overlap.
 */
#include "desktop/worker_pool.h"

namespace kelpo::desktop {

bool WorkerPool::Submit(std::function<void()> job) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;  // no worker would be joined for it
  jobs_.push_back(std::move(job));
  pending_.store(jobs_.size(), std::memory_order_release);
  // A waiting worker takes it; otherwise a new one starts while allowed.
  if (idle_ >= jobs_.size() || workers_.size() >= options_.max_threads) {
    // A spinning worker sees the job without being woken.
    if (spinning_ < jobs_.size()) ready_.notify_one();
    return true;
  }
  // With one idle worker and two queued jobs, 1 >= 2 is false, so below the limit a thread starts.
  workers_.emplace_back([this] { Work(); });
  return true;
}

void WorkerPool::Shutdown() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Joined from a local list without mu_, which workers need to drain the queue.
    workers.swap(workers_);
  }
  ready_.notify_all();
  for (std::thread& t : workers) {
    if (t.joinable()) t.join();
  }
}

size_t WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

size_t WorkerPool::idle() const {
  std::lock_guard lock(mu_);
  return idle_;
}

void WorkerPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    if (jobs_.empty() && !stopping_ && options_.idle_spin.count() > 0) {
      ++spinning_;
      lock.unlock();
      const auto until = std::chrono::steady_clock::now() + options_.idle_spin;
      while (pending_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
      lock.lock();
      --spinning_;
    }
    // Checks again under the lock: another worker may have taken the job that ended the spin.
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
