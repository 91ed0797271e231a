// A deterministic Env for tests: time only moves when told to (or when Sleep
// is called), and random bytes come from a counter unless failure is requested.
#pragma once

#include <mutex>
#include <vector>

#include "backend/internal/core/env.h"

namespace kelpo::core {

class FakeEnv : public Env {
 public:
  explicit FakeEnv(TimePoint start = TimePoint(std::chrono::seconds(1767225600)))  // 2026-01-01Z
      : now_(start) {}

  TimePoint Now() override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }
  void Set(TimePoint t) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ = t;
  }
  void Advance(Duration d) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += d;
  }
  // Records the requested sleep and advances the clock instead of waiting.
  Status Sleep(const Context& ctx, Duration d) override {
    if (Status s = ctx.Err(); !s.ok()) return s;
    std::lock_guard<std::mutex> lock(mu_);
    sleeps_.push_back(d);
    now_ += d;
    return Status();
  }
  Status RandomBytes(std::span<uint8_t> out) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (fail_random_) return Status::Error("读取安全随机数失败");
    for (auto& b : out) b = static_cast<uint8_t>(counter_++);
    return Status();
  }
  void FailRandom(bool fail) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_random_ = fail;
  }
  std::vector<Duration> Sleeps() {
    std::lock_guard<std::mutex> lock(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  TimePoint now_;
  std::vector<Duration> sleeps_;
  uint8_t counter_ = 0;
  bool fail_random_ = false;
};

}  // namespace kelpo::core
