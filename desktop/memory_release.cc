#include "desktop/memory_release.h"

#include <malloc.h>

namespace kelpo::desktop {
namespace {

// Fewer cost the list's throughput (lock contention); more, its memory.
constexpr int kMaxArenas = 4;

}  // namespace

void LimitAllocatorArenas() { ::mallopt(M_ARENA_MAX, kMaxArenas); }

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
