// Keeps the memory of bursts of large answers (a list of thousands of
// domains is tens of megabytes while it is built) from staying resident,
// without any request paying for it: few allocator arenas, so threads share
// what was freed, and a background thread that hands free memory back to the
// operating system (glibc returns only the top of each heap by itself; what a
// burst freed in the middle stays resident until malloc_trim).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace kelpo::desktop {

// Caps glibc's arenas at a few; called before any thread starts. With an
// arena per busy thread, every worker keeps the peak of the largest answer it
// built, and a burst over many workers stays resident many times over.
void LimitAllocatorArenas();

struct MemoryReleaseOptions {
  std::chrono::milliseconds interval{std::chrono::seconds(5)};
  size_t min_free_bytes = 8u << 20;  // less is not worth the arenas' locks
};

// Trims the arenas every interval when enough of them is free.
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
