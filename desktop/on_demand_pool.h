// The listener's worker pool: threads are started only when every existing
// worker is busy, up to a limit. A headless server that answers one health
// check at a time runs one worker, and start-up does not wait for the whole
// pool to be spawned before the first request can be accepted.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kelpo::desktop {

class OnDemandPool final {
 public:
  explicit OnDemandPool(size_t max_threads) : max_threads_(max_threads) {}
  ~OnDemandPool() { shutdown(); }
  OnDemandPool(const OnDemandPool&) = delete;
  OnDemandPool& operator=(const OnDemandPool&) = delete;

  // Queues `job`; once shutdown has begun the job is dropped.
  void enqueue(std::function<void()> job);
  // Runs what is queued, then joins every worker.
  void shutdown();

  size_t threads() const;
  size_t idle() const;

 private:
  void Work();

  static constexpr auto kSpin = std::chrono::microseconds(50);

  const size_t max_threads_;
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;
  size_t spinning_ = 0;             // idle workers still awake, watching pending_
  std::atomic<size_t> pending_{0};  // jobs_.size(), readable without the lock
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace kelpo::desktop
