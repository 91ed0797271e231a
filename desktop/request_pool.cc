/*
 * Hands queued jobs, oldest first, to threads that the constructor starts; mu_ guards queue_ and
 * stopping_, and ready_ wakes the waiting workers.
 */
#include "desktop/request_pool.h"

namespace kelpo::desktop {

RequestPool::RequestPool(size_t threads) {
  workers_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { Work(); });
}

RequestPool::~RequestPool() { Shutdown(); }

bool RequestPool::Submit(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    queue_.push_back(std::move(job));
  }
  ready_.notify_one();
  return true;
}

void RequestPool::Shutdown() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread& t : workers_) {
    if (t.joinable()) t.join();
  }
}

void RequestPool::Work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping and drained
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without the lock, so other workers can take jobs meanwhile and the job itself may call
    // Submit.
    job();
  }
}

}  // namespace kelpo::desktop
