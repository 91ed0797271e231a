/*
 * Implements the real Env on the system clock, the context's interruptible wait and OpenSSL's
 * random generator.
 */
#include "backend/internal/core/env.h"

#include <openssl/rand.h>

namespace kelpo::core {

Env* Env::Default() {
  static RealEnv env;  // stateless, so sharing it carries no mutable state
  return &env;
}

TimePoint RealEnv::Now() {
  return std::chrono::time_point_cast<Duration>(SystemClock::now());
}

Status RealEnv::Sleep(const Context& ctx, Duration d) {
  return ctx.WaitFor(std::chrono::duration_cast<Context::Clock::duration>(d));
}

Status RealEnv::RandomBytes(std::span<uint8_t> out) {
  if (out.empty()) return Status();
  // RAND_bytes signals failure with 0 or -1, so only the exact value 1 counts as success.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return Status::Error("读取安全随机数失败");
  }
  return Status();
}

}  // namespace kelpo::core
