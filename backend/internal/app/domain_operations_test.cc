// The per-domain operation slot over a real (in-memory SQLite) lease table,
// with a clock whose heartbeat pauses the test releases one at a time.
#include "backend/internal/app/domain_operations.h"

#include <condition_variable>

#include <gtest/gtest.h>

#include "backend/internal/core/fake_env.h"
#include "backend/internal/database/database.h"
#include "backend/internal/database/migrate.h"

namespace kelpo::app {
namespace {

using std::chrono::seconds;
const core::Context kCtx = core::Context::Background();

// Each pause waits until the test allows one more, then moves the clock on
// by the pause's length.
class SteppedEnv : public core::FakeEnv {
 public:
  core::Status Sleep(const core::Context& ctx, core::Duration d) override {
    std::unique_lock<std::mutex> lock(mu_);
    ++entered_;
    cv_.notify_all();
    while (woken_ == granted_ && !ctx.Done()) cv_.wait_for(lock, std::chrono::milliseconds(5));
    if (ctx.Done()) return ctx.Err();
    ++woken_;
    cv_.notify_all();
    lock.unlock();
    Advance(d);
    return core::Status::OK();
  }
  // Ends one more pause and waits until the heartbeat has done its renewal
  // and sleeps again, or until `done` holds.
  void Step(const std::function<bool()>& done = [] { return false; }) {
    std::unique_lock<std::mutex> lock(mu_);
    const int target = ++granted_;
    cv_.notify_all();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(woken_ >= target && entered_ > target) && !done() && std::chrono::steady_clock::now() < deadline) {
      cv_.wait_for(lock, std::chrono::milliseconds(5));
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;  // pauses begun
  int granted_ = 0;  // pauses allowed to end
  int woken_ = 0;    // pauses ended
};

class DomainOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::DatabaseConfig cfg;
    cfg.driver = "sqlite";
    cfg.dsn = "file::memory:?cache=shared";
    cfg.max_open_conns = 4;
    cfg.max_idle_conns = 4;
    auto db = database::Open(kCtx, cfg, &env_);
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_.emplace(std::move(db).value());
    ASSERT_TRUE(database::Migrate(kCtx, db_->DB().get(), "sqlite").ok());
    leases_ = std::make_unique<repository::SQLLeaseRepository>(db_->DB());
  }
  void TearDown() override {
    if (db_) db_->Close();
  }
  DomainOperations Gate(const std::string& installation) {
    return DomainOperations(leases_.get(), installation, &env_, nullptr,
                            LeaseTiming{.ttl = seconds(60), .renew_every = seconds(20)});
  }

  SteppedEnv env_;
  std::optional<database::Database> db_;
  std::unique_ptr<repository::SQLLeaseRepository> leases_;
};

TEST_F(DomainOperationsTest, OneOperationPerDomainAcrossInstallations) {
  const DomainOperations here = Gate("here");
  const DomainOperations there = Gate("there");
  auto [caller, cancel_caller] = core::Context::WithCancel(kCtx);
  const core::Context tagged = core::Context::WithValue(caller, repository::kTaskIDKey, std::string("task-7"));
  auto held = here.Begin(tagged, "d1");
  ASSERT_TRUE(held.ok()) << held.status().message();

  for (const DomainOperations* gate : {&here, &there}) {
    auto refused = gate->Begin(kCtx, "d1");
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.status().Has(core::ErrorKind::kBusy));
    EXPECT_EQ(refused.status().message().rfind(repository::kDomainBusyMessage, 0), 0u);
    EXPECT_NE(refused.status().message().find("task-7"), std::string::npos);
  }
  EXPECT_TRUE(there.Begin(kCtx, "d2").ok()) << "other domains are free";

  // The request went away; the slot is still given back when the hold ends.
  cancel_caller();
  EXPECT_TRUE((*held)->ctx().Done());
  held->reset();
  EXPECT_TRUE(there.Begin(kCtx, "d1").ok());
}

TEST_F(DomainOperationsTest, HeartbeatKeepsTheLeaseAndALostLeaseEndsTheOperation) {
  const DomainOperations here = Gate("here");
  const DomainOperations there = Gate("there");
  auto held = here.Begin(kCtx, "d1");
  ASSERT_TRUE(held.ok()) << held.status().message();

  // Five renewals, 100 s in all: well past the first 60 s lease.
  for (int i = 0; i < 5; ++i) env_.Step();
  EXPECT_FALSE(there.Begin(kCtx, "d1").ok());
  EXPECT_FALSE((*held)->ctx().Done());

  // This process stalls past its lease; another one takes the domain over
  // (straight through the table: its own heartbeat would share our clock).
  env_.Advance(seconds(61));
  auto taken = leases_->Take(kCtx, "d1", "there/op", "", env_.Now(), seconds(60));
  ASSERT_TRUE(taken.ok()) << taken.status().message();
  const core::Context op = (*held)->ctx();
  env_.Step([&] { return op.Done(); });
  EXPECT_TRUE(op.Done()) << "the stalled operation was not stopped";
  held->reset();  // its release must not free the new holder's lease
  EXPECT_FALSE(here.Begin(kCtx, "d1").ok());
}

}  // namespace
}  // namespace kelpo::app
