// The listener's worker pool: threads are started only when every existing
// worker is busy, up to a limit. A headless server that answers one health
// check at a time runs one worker, and start-up does not wait for the whole
// pool to be spawned before the first request can be accepted.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kelpo::desktop {

class OnDemandPool final : public httplib::TaskQueue {
 public:
  explicit OnDemandPool(size_t max_threads) : max_threads_(max_threads) {}
  ~OnDemandPool() override { shutdown(); }

  void enqueue(std::function<void()> job) override;
  // Runs what is queued, then joins every worker.
  void shutdown() override;

  size_t threads() const;
  size_t idle() const;

 private:
  void Work();

  const size_t max_threads_;
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace kelpo::desktop
