/*
 * Repeats a delivery attempt with pauses in between, until it succeeds, its retries run out or the
 * context ends.
 */
#include "backend/internal/notification/retry.h"

#include <algorithm>
#include <chrono>

namespace kelpo::notification {

core::Status SleepFor(core::Env* env, const core::Context& ctx, core::Duration d) {
  if (d <= core::Duration::zero()) return core::Status::OK();
  return env->Sleep(ctx, d);
}

core::Status RunWithRetries(const core::Context& ctx, core::Env* env, const RetryPolicy& policy,
                            const std::string& failure, const std::function<core::Status(int64_t)>& attempt) {
  // A negative count acts as zero, which still leaves one attempt.
  const int64_t retries = std::max<int64_t>(policy.retry_count, 0);
  core::Status last;
  for (int64_t k = 0; k <= retries; ++k) {
    if (k > 0) {
      // With intervals {5, 30} and three retries, the waits are 5 s, 30 s and none.
      const size_t index = static_cast<size_t>(k - 1);
      if (index < policy.intervals_secs.size()) {
        KELPO_RETURN_IF_ERROR(SleepFor(env, ctx, std::chrono::seconds(policy.intervals_secs[index])));
      }
    }
    // Needed even after a wait, since a zero interval returns without checking the context.
    KELPO_RETURN_IF_ERROR(ctx.Err());
    last = attempt(k);
    if (last.ok()) return last;
  }
  return core::Status::Wrap(failure + "，已重试 " + std::to_string(retries) + " 次：", last);
}

}  // namespace kelpo::notification
