/*
 * Lends database connections under one mutex. Acquire reuses an idle connection, opens one if the
 * limit allows, or waits; the Lease it returns gives the connection back through Release when
 * destroyed. Exec, Query and Ping hold a lease for one call, while Begin moves it into a Tx that
 * keeps it until the Tx is destroyed. A Lease holds a plain pointer to its Pool, so the Pool must
 * outlive its leases and transactions.
 */
#include "backend/internal/database/pool.h"

#include <chrono>

namespace kelpo::database {
namespace {

// Nothing signals freed_ when a context ends, so waiters wake at least this often to check it.
constexpr auto kWaitSlice = std::chrono::milliseconds(50);

core::Status PoolClosedError() { return core::Status::Error("数据库连接池已关闭"); }

}  // namespace

Lease::Lease(Pool* pool, std::unique_ptr<Conn> conn, core::TimePoint created)
    : pool_(pool), conn_(std::move(conn)), created_(created) {}

// The moved-from lease is left with a null connection, so its destructor releases nothing.
Lease::Lease(Lease&& other) noexcept
    : pool_(other.pool_), conn_(std::move(other.conn_)), created_(other.created_) {}

Lease::~Lease() {
  if (conn_) pool_->Release(std::move(conn_), created_);
}

Pool::Pool(std::string driver, Connector connector, PoolLimits limits, core::Env* env)
    : driver_(std::move(driver)), connector_(std::move(connector)), limits_(limits), env_(env) {}

Pool::~Pool() { Close(); }

bool Pool::Expired(core::TimePoint created, core::TimePoint now) const {
  return limits_.max_lifetime > core::Duration::zero() && now - created >= limits_.max_lifetime;
}

core::Result<Lease> Pool::Acquire(const core::Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    if (core::Status s = ctx.Err(); !s.ok()) return s;
    if (closed_) return PoolClosedError();
    const core::TimePoint now = env_->Now();
    // Newest idle connection first; expired ones are closed on the way.
    while (!idle_.empty()) {
      Idle item = std::move(idle_.back());
      idle_.pop_back();
      if (Expired(item.created, now)) {
        --open_;
        ++closed_total_;
        continue;  // the expired connection closes as `item` goes out of scope
      }
      return Lease(this, std::move(item.conn), item.created);
    }
    if (limits_.max_open <= 0 || open_ < limits_.max_open) break;
    freed_.wait_for(lock, kWaitSlice);
  }
  // The slot is taken before unlocking, so other threads count this connection while it is still
  // being opened and max_open holds. A failed open gives the slot back and wakes a waiter.
  ++open_;
  ++opened_total_;
  lock.unlock();
  core::Result<std::unique_ptr<Conn>> conn = connector_();
  if (!conn.ok()) {
    std::lock_guard<std::mutex> relock(mu_);
    --open_;
    --opened_total_;
    freed_.notify_one();
    return conn.status();
  }
  return Lease(this, std::move(*conn), env_->Now());
}

// The original creation time travels with the connection, so reuse does not extend its lifetime.
void Pool::Release(std::unique_ptr<Conn> conn, core::TimePoint created) {
  std::unique_lock<std::mutex> lock(mu_);
  const bool keep = !closed_ && !conn->Broken() && !Expired(created, env_->Now()) &&
                    limits_.max_idle > 0 && static_cast<int>(idle_.size()) < limits_.max_idle;
  if (keep) {
    idle_.push_back(Idle{std::move(conn), created});
  } else {
    --open_;
    ++closed_total_;
  }
  lock.unlock();
  freed_.notify_one();
  conn.reset();  // closes a dropped connection without holding the lock
}

core::Result<int64_t> Pool::Exec(const core::Context& ctx, std::string_view sql, const std::vector<Value>& params) {
  // The context limits the wait for a connection; the statement itself does not see it.
  core::Result<Lease> lease = Acquire(ctx);
  if (!lease.ok()) return lease.status();
  return (*lease)->Exec(sql, params);
}

core::Result<Rows> Pool::Query(const core::Context& ctx, std::string_view sql, const std::vector<Value>& params) {
  core::Result<Lease> lease = Acquire(ctx);
  if (!lease.ok()) return lease.status();
  return (*lease)->Query(sql, params);
}

core::Result<std::unique_ptr<Tx>> Pool::Begin(const core::Context& ctx) {
  core::Result<Lease> lease = Acquire(ctx);
  if (!lease.ok()) return lease.status();
  const std::string_view begin = (*lease)->BeginStatement();
  if (core::Result<int64_t> r = (*lease)->Exec(begin, {}); !r.ok()) return r.status();
  return std::make_unique<Tx>(std::move(*lease));
}

core::Status Pool::Ping(const core::Context& ctx) {
  core::Result<Lease> lease = Acquire(ctx);
  if (!lease.ok()) return lease.status();
  return (*lease)->Ping();
}

void Pool::Close() {
  // Swapped out under the lock, these connections close when the function returns, after the lock
  // is released.
  std::vector<Idle> doomed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    doomed.swap(idle_);
    open_ -= static_cast<int>(doomed.size());
    closed_total_ += static_cast<int64_t>(doomed.size());
  }
  freed_.notify_all();
}

PoolStats Pool::Stats() {
  std::lock_guard<std::mutex> lock(mu_);
  return PoolStats{open_, static_cast<int>(idle_.size()), opened_total_, closed_total_};
}

Tx::~Tx() {
  // Runs before lease_ is destroyed, so the rollback precedes the connection's return to the pool.
  if (!done_) (void)Rollback();
}

core::Result<int64_t> Tx::Exec(const core::Context& ctx, std::string_view sql, const std::vector<Value>& params) {
  if (done_) return core::Status::Error("事务已结束");
  KELPO_RETURN_IF_ERROR(ctx.Err());
  return lease_->Exec(sql, params);
}

core::Result<Rows> Tx::Query(const core::Context& ctx, std::string_view sql, const std::vector<Value>& params) {
  if (done_) return core::Status::Error("事务已结束");
  KELPO_RETURN_IF_ERROR(ctx.Err());
  return lease_->Query(sql, params);
}

core::Status Tx::Commit() {
  if (done_) return core::Status::Error("事务已结束");
  // Set first so the destructor does not roll back again; a failed COMMIT is rolled back here and
  // its own error is returned.
  done_ = true;
  core::Result<int64_t> r = lease_->Exec("COMMIT", {});
  if (!r.ok()) (void)lease_->Exec("ROLLBACK", {});
  return r.status();
}

core::Status Tx::Rollback() {
  // Rolling back after Commit, or twice, does nothing.
  if (done_) return core::Status::OK();
  done_ = true;
  return lease_->Exec("ROLLBACK", {}).status();
}

}  // namespace kelpo::database
