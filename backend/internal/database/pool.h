// A connection pool with the usual limits (open, idle, lifetime) that hands
// each statement or transaction its own connection, so it is safe to share
// between request threads.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "backend/internal/database/sql.h"

namespace kelpo::database {

struct PoolLimits {
  int max_open = 0;           // 0 or less: unlimited
  int max_idle = 2;           // 0 or less: no idle connections are kept
  core::Duration max_lifetime{0};  // 0: connections never expire
};

struct PoolStats {
  int open = 0;     // connections currently open (idle + in use)
  int idle = 0;
  int64_t opened_total = 0;
  int64_t closed_total = 0;
};

class Pool;

// A connection borrowed from the pool; returned when destroyed.
class Lease {
 public:
  Lease(Pool* pool, std::unique_ptr<Conn> conn, core::TimePoint created);
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&&) = delete;
  ~Lease();
  Conn* operator->() const { return conn_.get(); }

 private:
  Pool* pool_;
  std::unique_ptr<Conn> conn_;
  core::TimePoint created_;
};

class Tx;

class Pool : public Executor {
 public:
  using Connector = std::function<core::Result<std::unique_ptr<Conn>>()>;

  Pool(std::string driver, Connector connector, PoolLimits limits, core::Env* env = core::Env::Default());
  ~Pool() override;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  const std::string& Driver() const { return driver_; }
  // Waits for a free connection while max_open are in use, until ctx ends.
  core::Result<Lease> Acquire(const core::Context& ctx);
  core::Result<int64_t> Exec(const core::Context& ctx, std::string_view sql,
                             const std::vector<Value>& params = {}) override;
  core::Result<Rows> Query(const core::Context& ctx, std::string_view sql,
                           const std::vector<Value>& params = {}) override;
  core::Result<std::unique_ptr<Tx>> Begin(const core::Context& ctx);
  core::Status Ping(const core::Context& ctx);
  // Closes idle connections and refuses new work; leases still out close on return.
  void Close();
  PoolStats Stats();

 private:
  friend class Lease;
  struct Idle {
    std::unique_ptr<Conn> conn;
    core::TimePoint created;
  };
  void Release(std::unique_ptr<Conn> conn, core::TimePoint created);
  bool Expired(core::TimePoint created, core::TimePoint now) const;

  const std::string driver_;
  const Connector connector_;
  const PoolLimits limits_;
  core::Env* const env_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<Idle> idle_;
  int open_ = 0;
  int64_t opened_total_ = 0;
  int64_t closed_total_ = 0;
  bool closed_ = false;
};

// A transaction on one leased connection; rolled back when destroyed unfinished.
class Tx : public Executor {
 public:
  explicit Tx(Lease lease) : lease_(std::move(lease)) {}
  ~Tx() override;
  core::Result<int64_t> Exec(const core::Context& ctx, std::string_view sql,
                             const std::vector<Value>& params = {}) override;
  core::Result<Rows> Query(const core::Context& ctx, std::string_view sql,
                           const std::vector<Value>& params = {}) override;
  core::Status Commit();
  core::Status Rollback();

 private:
  Lease lease_;
  bool done_ = false;
};

}  // namespace kelpo::database
