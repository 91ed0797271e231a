// The environment a service runs in: wall clock, cancellable sleep and the
// cryptographic random source. Services hold an Env* so tests can substitute
// a fake that needs no real waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "backend/internal/core/context.h"
#include "backend/internal/core/status.h"

namespace kelpo::core {

using SystemClock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<SystemClock, std::chrono::nanoseconds>;
using Duration = std::chrono::nanoseconds;

class Env {
 public:
  virtual ~Env() = default;
  // Current wall-clock time.
  virtual TimePoint Now() = 0;
  // Waits `d` or until `ctx` ends; returns ctx.Err() when interrupted.
  virtual Status Sleep(const Context& ctx, Duration d) = 0;
  // Fills `out` from a cryptographic random source.
  virtual Status RandomBytes(std::span<uint8_t> out) = 0;

  // The process-wide real environment (stateless; safe from any thread).
  static Env* Default();
};

// The real environment: system clock, condition-variable sleep, OpenSSL RAND.
class RealEnv : public Env {
 public:
  TimePoint Now() override;
  Status Sleep(const Context& ctx, Duration d) override;
  Status RandomBytes(std::span<uint8_t> out) override;
};

}  // namespace kelpo::core
