#include "backend/internal/app/maintenance.h"

#include <gtest/gtest.h>

#include "backend/internal/core/fake_env.h"
#include "backend/internal/logging/memory_logger.h"

namespace kelpo::app {
namespace {

// Lets `ticks` pauses pass (advancing the clock by each), then cancels the
// loop's context from inside the next pause, as Stop would.
class TickingEnv : public core::FakeEnv {
 public:
  TickingEnv(int ticks, core::Context::CancelFn cancel) : ticks_(ticks), cancel_(std::move(cancel)) {}
  core::Status Sleep(const core::Context& ctx, core::Duration d) override {
    pauses.push_back(d);
    if (ticks_-- <= 0) {
      cancel_();
      return ctx.Err();
    }
    Advance(d);
    return core::Status::OK();
  }
  std::vector<core::Duration> pauses;

 private:
  int ticks_;
  core::Context::CancelFn cancel_;
};

TEST(AuditMaintenance, PrunesDailyLogsOutcomesAndGoesOnAfterFailure) {
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  TickingEnv env(3, cancel);
  const core::TimePoint start = env.Now();
  logging::MemoryLogger logger;
  std::vector<core::TimePoint> cutoffs;
  const std::vector<core::Result<int64_t>> outcomes = {
      core::Status::Error("数据库不可用"), core::Result<int64_t>(int64_t{4}), core::Result<int64_t>(int64_t{0})};
  RunAuditMaintenance(
      ctx, &env,
      [&](const core::Context&, core::TimePoint cutoff) {
        cutoffs.push_back(cutoff);
        return outcomes[cutoffs.size() - 1];
      },
      &logger);

  // No prune before the first full day; one per day; 30 days kept.
  ASSERT_EQ(cutoffs.size(), 3u);
  for (size_t i = 0; i < cutoffs.size(); ++i) {
    EXPECT_EQ(cutoffs[i], start + static_cast<int>(i + 1) * 24h - 30 * 24h);
  }
  EXPECT_EQ(env.pauses, std::vector<core::Duration>(4, 24h));
  const auto failed = logger.Find("定时清理过期审计日志失败");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->level, logging::Level::kWarn);
  EXPECT_EQ(*failed->Attr("error"), "数据库不可用");
  const auto done = logger.Find("已定时清理过期审计日志");
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(*done->Attr("count"), 4);
  EXPECT_EQ(logger.Entries().size(), 2u);  // nothing said when nothing was removed
}

TEST(AuditMaintenance, StopEndsThePauseAndIsIdempotent) {
  int prunes = 0;
  AuditMaintenance loop(
      core::Env::Default(),
      [&](const core::Context&, core::TimePoint) {
        ++prunes;
        return core::Result<int64_t>(int64_t{0});
      },
      nullptr);
  loop.Stop();  // returns although the real pause is a whole day
  loop.Stop();
  EXPECT_EQ(prunes, 0);
}

}  // namespace
}  // namespace kelpo::app
