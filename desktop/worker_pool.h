// The worker threads that answer requests, for the window's web view and for
// the network listener. Requests never run on the UI or I/O threads: an
// issuance can run for many minutes. Threads start only when every existing
// worker is busy, up to a limit, so an idle program holds one thread rather
// than the whole pool, and Shutdown lets the owner wait for every request
// before the runtime that answers them is closed.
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

struct WorkerPoolOptions {
  size_t max_threads = 1;
  // How long a worker that ran out of jobs stays awake watching for the next
  // one before it sleeps. Under a steady stream of short requests the next job
  // usually comes within microseconds, and waking a sleeping thread costs more
  // than the request itself; zero for callers without such a stream.
  std::chrono::microseconds idle_spin{0};
};

class WorkerPool final {
 public:
  explicit WorkerPool(WorkerPoolOptions options) : options_(options) {}
  ~WorkerPool() { Shutdown(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job`; false (and `job` is not run) once Shutdown has begun. At
  // the limit the job waits for the next free worker.
  bool Submit(std::function<void()> job);
  // Refuses new jobs, runs every queued one, and joins the workers. Idempotent.
  void Shutdown();

  size_t threads() const;
  size_t idle() const;

 private:
  void Work();

  const WorkerPoolOptions options_;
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
