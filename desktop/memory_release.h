// Hands the memory that bursts of large answers (a list of thousands of
// domains is tens of megabytes while it is built) leave free back to the
// operating system. glibc returns only the top of each heap by itself, and a
// burst spread over many threads' arenas leaves most of its free memory in
// their middle, resident until malloc_trim. A background thread trims when
// enough is free, so no request pays for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace kelpo::desktop {

struct MemoryReleaseOptions {
  std::chrono::milliseconds interval{std::chrono::seconds(5)};
  size_t min_free_bytes = 8u << 20;  // less is not worth the arenas' locks
};

class MemoryReleaser {
 public:
  explicit MemoryReleaser(MemoryReleaseOptions options = {});
  ~MemoryReleaser();  // stops and joins the thread
  MemoryReleaser(const MemoryReleaser&) = delete;
  MemoryReleaser& operator=(const MemoryReleaser&) = delete;

 private:
  void Run();

  const MemoryReleaseOptions options_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;  // last: started once the rest is built
};

}  // namespace kelpo::desktop
