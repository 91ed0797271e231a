/*
 * Tests the pool's limits, expiry, waiting and closing on real in-memory SQLite connections. Tests
 * about lifetime drive a FakeEnv clock, so minutes or years pass without sleeping.
 */
#include "backend/internal/database/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "backend/internal/core/fake_env.h"
#include "backend/internal/database/sqlite_conn.h"

namespace kelpo::database {
namespace {

Pool::Connector Memory() {
  return [] { return OpenSQLiteConn(":memory:"); };
}

TEST(PoolTest, MaxOpenIsEnforcedUnderConcurrency) {
  core::FakeEnv env;
  Pool pool(kDriverSQLite, Memory(), PoolLimits{2, 2, core::Duration::zero()}, &env);
  std::atomic<int> in_use{0}, peak{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        core::Result<Lease> lease = pool.Acquire(core::Context::Background());
        ASSERT_TRUE(lease.ok());
        // Raised after Acquire and lowered before the lease goes back, so in_use never exceeds the
        // leases really out.
        const int now = ++in_use;
        int seen = peak.load();
        // A failed exchange reloads seen; the loop ends once peak is at least now.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        --in_use;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(peak.load(), 2);
  // Both connections fit the idle limit and neither expires, so two opens are enough for all 6 *
  // 20 = 120 acquisitions.
  EXPECT_LE(pool.Stats().opened_total, 2);
}

TEST(PoolTest, WaitingForAConnectionEndsWithTheContext) {
  Pool pool(kDriverSQLite, Memory(), PoolLimits{1, 1, core::Duration::zero()});
  core::Result<Lease> held = pool.Acquire(core::Context::Background());
  ASSERT_TRUE(held.ok());
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  // Cancelled up front, so Acquire must fail at its context check instead of waiting for the held
  // connection.
  cancel();
  EXPECT_TRUE(pool.Acquire(ctx).status().Has(core::ErrorKind::kCanceled));
}

TEST(PoolTest, IdleLimitAndLifetime) {
  core::FakeEnv env;
  Pool pool(kDriverSQLite, Memory(), PoolLimits{0, 1, std::chrono::minutes(5)}, &env);
  {
    core::Result<Lease> a = pool.Acquire(core::Context::Background());
    // b is destroyed first and takes the one idle place; a then finds it full.
    core::Result<Lease> b = pool.Acquire(core::Context::Background());
    ASSERT_TRUE(a.ok() && b.ok());
  }
  EXPECT_EQ(pool.Stats().idle, 1);  // the second returned connection was closed
  EXPECT_EQ(pool.Stats().open, 1);
  env.Advance(std::chrono::minutes(4));
  { ASSERT_TRUE(pool.Acquire(core::Context::Background()).ok()); }
  EXPECT_EQ(pool.Stats().opened_total, 2);  // reused
  // Age counts from opening: 4 + 2 = 6 minutes passes the limit of 5, despite the reuse in
  // between.
  env.Advance(std::chrono::minutes(2));
  { ASSERT_TRUE(pool.Acquire(core::Context::Background()).ok()); }
  EXPECT_EQ(pool.Stats().opened_total, 3);  // expired and replaced
}

TEST(PoolTest, ZeroLifetimeNeverExpires) {
  core::FakeEnv env;
  Pool pool(kDriverSQLite, Memory(), PoolLimits{0, 1, core::Duration::zero()}, &env);
  for (int i = 0; i < 3; ++i) {
    { ASSERT_TRUE(pool.Acquire(core::Context::Background()).ok()); }
    env.Advance(std::chrono::hours(24 * 365));
  }
  EXPECT_EQ(pool.Stats().opened_total, 1);
}

TEST(PoolTest, ClosedPoolRefusesWork) {
  Pool pool(kDriverSQLite, Memory(), PoolLimits{});
  ASSERT_TRUE(pool.Ping(core::Context::Background()).ok());
  // Ping left one idle connection behind, which Close must close for open to reach 0.
  pool.Close();
  EXPECT_FALSE(pool.Ping(core::Context::Background()).ok());
  EXPECT_EQ(pool.Stats().open, 0);
}

}  // namespace
}  // namespace kelpo::database
