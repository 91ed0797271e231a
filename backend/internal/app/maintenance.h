// The daily audit-log pruning that runs beside the API for the whole life of
// the application.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "backend/internal/core/context.h"
#include "backend/internal/core/env.h"
#include "backend/internal/logging/logger.h"

namespace kelpo::app {

using namespace std::chrono_literals;

// Audit entries older than this are removed.
inline constexpr core::Duration kAuditRetention = 30 * 24h;
inline constexpr core::Duration kAuditCleanupInterval = 24h;

// Deletes the entries created before `cutoff`; returns how many went.
using AuditPruneFn = std::function<core::Result<int64_t>(const core::Context& ctx, core::TimePoint cutoff)>;

// Waits one interval, prunes, and again, until `ctx` ends. A failed prune is
// logged and the loop goes on. The first prune comes one interval after the
// call (the start-up prune happens before).
void RunAuditMaintenance(const core::Context& ctx, core::Env* env, const AuditPruneFn& prune,
                         logging::Logger* logger);

// RunAuditMaintenance on its own thread.
class AuditMaintenance {
 public:
  AuditMaintenance(core::Env* env, AuditPruneFn prune, logging::Logger* logger);
  // Stops and waits.
  ~AuditMaintenance();
  AuditMaintenance(const AuditMaintenance&) = delete;
  AuditMaintenance& operator=(const AuditMaintenance&) = delete;

  // Cancels the loop and waits until it has ended; later calls return at once.
  void Stop();

 private:
  core::Context::CancelFn cancel_;
  std::thread thread_;
  std::mutex stop_mu_;
};

}  // namespace kelpo::app
