// The retry schedule shared by both delivery channels.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "backend/internal/core/context.h"
#include "backend/internal/core/env.h"
#include "backend/internal/core/status.h"

namespace kelpo::notification {

struct RetryPolicy {
  int64_t retry_count = 0;                  // attempts = 1 + retry_count
  std::vector<int64_t> intervals_secs;      // wait before retry k is intervals_secs[k-1]
};

// Waits `d` on the environment's sleep; zero or less returns at once without
// looking at the context.
core::Status SleepFor(core::Env* env, const core::Context& ctx, core::Duration d);

// Runs attempt(0), attempt(1), ... until one succeeds. Before attempt k >= 1
// it waits the k-th interval (none when the list is shorter). A wait cut
// short, or a context that ended between attempts, returns the context's
// error; after the last failure the result is
// `failure` + "，已重试 N 次：" + the last error.
core::Status RunWithRetries(const core::Context& ctx, core::Env* env, const RetryPolicy& policy,
                            const std::string& failure, const std::function<core::Status(int64_t)>& attempt);

}  // namespace kelpo::notification
