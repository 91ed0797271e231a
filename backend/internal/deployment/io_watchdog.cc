/*
 * A background thread sleeps until the armed deadline and shuts the socket down if it passes; the
 * mutex guards all state shared with callers.
 */
#include "backend/internal/deployment/io_watchdog.h"

#include <sys/socket.h>

namespace kelpo::deployment {

// The thread member is declared last, so everything Loop() uses is initialised before it starts.
IoWatchdog::IoWatchdog(int fd) : fd_(fd), thread_([this] { Loop(); }) {}

IoWatchdog::~IoWatchdog() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

IoWatchdog::Guard IoWatchdog::Arm(Clock::duration limit) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    deadline_ = Clock::now() + limit;
  }
  cv_.notify_all();
  return Guard(this);
}

// No wake-up is needed: the thread rechecks the deadline whenever it wakes.
void IoWatchdog::Disarm() {
  std::lock_guard<std::mutex> lock(mu_);
  deadline_.reset();
}

bool IoWatchdog::fired() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fired_;
}

void IoWatchdog::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    if (!deadline_) {
      cv_.wait(lock);
      continue;
    }
    if (Clock::now() < *deadline_) {
      cv_.wait_until(lock, *deadline_);
      continue;
    }
    // Unblocks the call; the connection cannot be used afterwards.
    ::shutdown(fd_, SHUT_RDWR);
    fired_ = true;
    deadline_.reset();
  }
}

}  // namespace kelpo::deployment
