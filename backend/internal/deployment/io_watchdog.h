// Bounds blocking libssh calls that take no time limit of their own (SFTP
// requests wait for their reply forever): when an armed call runs past its
// limit the socket is shut down, which makes the call return an error.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace kelpo::deployment {

class IoWatchdog {
 public:
  using Clock = std::chrono::steady_clock;

  explicit IoWatchdog(int fd);
  ~IoWatchdog();
  IoWatchdog(const IoWatchdog&) = delete;
  IoWatchdog& operator=(const IoWatchdog&) = delete;

  // Arms the watchdog for one call; disarmed when the guard ends.
  class Guard {
   public:
    ~Guard() { dog_->Disarm(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    friend class IoWatchdog;
    explicit Guard(IoWatchdog* dog) : dog_(dog) {}
    IoWatchdog* dog_;
  };
  [[nodiscard]] Guard Arm(Clock::duration limit);

  // Whether the socket was shut down because a call overran.
  bool fired() const;

 private:
  void Disarm();
  void Loop();

  const int fd_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Clock::time_point> deadline_;
  bool fired_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace kelpo::deployment
