#include "desktop/memory_release.h"

#include <cstdlib>

#include <malloc.h>

namespace kelpo::desktop {
namespace {

// Fewer cost the list's throughput (two arenas cost most of it); more, its
// memory (sixteen concurrent whole lists held 10 MB more without a cap).
constexpr int kMaxArenas = 8;

}  // namespace

void LimitAllocatorArenas() {
  // An operator's MALLOC_ARENA_MAX is left to glibc.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) ::mallopt(M_ARENA_MAX, kMaxArenas);
}

MemoryReleaser::MemoryReleaser(MemoryReleaseOptions options) : options_(options), thread_([this] { Run(); }) {}

MemoryReleaser::~MemoryReleaser() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void MemoryReleaser::Run() {
  std::unique_lock lock(mu_);
  while (!wake_.wait_for(lock, options_.interval, [&] { return stopping_; })) {
    lock.unlock();
    // Free chunks held in the arenas, the main heap's and the threads'.
    if (::mallinfo2().fordblks >= options_.min_free_bytes) ::malloc_trim(0);
    lock.lock();
  }
}

}  // namespace kelpo::desktop
