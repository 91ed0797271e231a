// A fixed set of worker threads for the web view's requests. An issuance can
// run for many minutes, so requests never run on the UI thread; a bounded
// pool keeps a page that fires many calls from starting a thread for each,
// and Shutdown lets the window wait for every request before the runtime that
// answers them is closed.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kelpo::desktop {

class RequestPool {
 public:
  explicit RequestPool(size_t threads);
  ~RequestPool();  // Shutdown
  RequestPool(const RequestPool&) = delete;
  RequestPool& operator=(const RequestPool&) = delete;

  // Queues `job`; false (and `job` is not run) once Shutdown has begun.
  bool Submit(std::function<void()> job);
  // Refuses new jobs, runs every queued one, and joins the workers.
  void Shutdown();

 private:
  void Work();

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace kelpo::desktop
