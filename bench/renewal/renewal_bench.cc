// One renewal run over 10,000 domains of which 10 are due, with the issuer
// and the certificate reader stubbed and the domain and renewal-state
// repositories real on SQLite and MariaDB: time and SQL statements per run.
// Every domain has the state a previous run left (its certificate read, the
// CA's window asked for in 12 hours), as in a running installation.
#include <benchmark/benchmark.h>

#include <atomic>
#include <map>

#include "backend/internal/app/workflow_adapters.h"
#include "backend/internal/certservice/renewal.h"
#include "backend/internal/database/mysql_conn.h"
#include "backend/internal/database/mysql_dsn.h"
#include "backend/internal/database/sqlite_conn.h"
#include "backend/internal/repository/domain_repository.h"
#include "backend/internal/repository/renewal_state_repository.h"
#include "bench/support/migrated_database.h"

namespace kelpo::certservice {
namespace {

using database::testing::Dialect;
constexpr int kDomains = 10000;
// Must divide kDomains evenly, since Prepare() marks each (kDomains / kDue)th domain as due. 10000
// / 10 = 1000 picks 0, 1000, up to 9000, which is ten; with 3 the step would be 3333 and four
// domains would match.
constexpr int kDue = 10;

// Counts every statement a connection runs.
class CountingConn : public database::Conn {
 public:
  // Takes over the inner connection but only borrows the counter, which must outlive it.
  CountingConn(std::unique_ptr<database::Conn> inner, std::atomic<int64_t>* count)
      : inner_(std::move(inner)), count_(count) {}
  core::Result<int64_t> Exec(std::string_view sql, const std::vector<database::Value>& params) override {
    // Counted before the call, so a statement that fails is included too.
    ++*count_;
    return inner_->Exec(sql, params);
  }
  core::Result<database::Rows> Query(std::string_view sql, const std::vector<database::Value>& params) override {
    ++*count_;
    return inner_->Query(sql, params);
  }
  // Forwarded without counting, so health checks made through Ping do not enter the figure.
  core::Status Ping() override { return inner_->Ping(); }
  std::string_view BeginStatement() const override { return inner_->BeginStatement(); }
  bool Broken() const override { return inner_->Broken(); }

 private:
  std::unique_ptr<database::Conn> inner_;
  // Shared by the connections of one pool, hence atomic.
  std::atomic<int64_t>* count_;
};

// Renews nothing: the run's own cost is what is measured.
class StubIssuer : public CertificateIssuer {
 public:
  int calls = 0;
  // Reports success without storing a new expiry, so the stub leaves the ten domains due for the
  // next iteration.
  core::Result<IssueResult> Issue(const core::Context&, const std::string& domain_id) override {
    ++calls;
    return IssueResult{domain_id, {}, {}};
  }
};

// Reads each domain's certificate as the one its expiry names; the CA
// offers no windows.
class StubCertificates : public RenewalInfoSource {
 public:
  core::Result<CertificateFacts> Inspect(const core::Context&, const domain::Domain& d) override {
    const core::TimePoint not_after = d.expires_at.value_or(core::TimePoint{});
    return CertificateFacts{"", not_after - std::chrono::hours(24) * 90, not_after};
  }
  core::Result<std::optional<acme::RenewalInfo>> Window(const core::Context&, const domain::Domain&,
                                                        const std::string&) override {
    return std::optional<acme::RenewalInfo>{};
  }
};

struct Fixture {
  bench::MigratedDatabase* seeded = nullptr;
  std::shared_ptr<database::Pool> counted;  // the pool the scheduler's repository uses
  std::atomic<int64_t> statements{0};
  std::string skip;
};

// The returned function keeps its own copy of cfg, because it can run long after the caller's
// reference is gone, but only the pointer to the counter.
database::Pool::Connector CountingConnector(const config::DatabaseConfig& cfg, std::atomic<int64_t>* count) {
  return [cfg, count]() -> core::Result<std::unique_ptr<database::Conn>> {
    // A placeholder, as the result needs some state at declaration; both branches below replace
    // it.
    core::Result<std::unique_ptr<database::Conn>> conn = core::Status::Error("driver");
    if (cfg.driver == "mysql") {
      auto options = database::ParseMySQLDSN(cfg.dsn);
      if (!options.ok()) return options.status();
      conn = database::OpenMySQLConn(*options);
    } else {
      conn = database::OpenSQLiteConn(cfg.dsn);
    }
    if (!conn.ok()) return conn.status();
    return std::unique_ptr<database::Conn>(std::make_unique<CountingConn>(std::move(*conn), count));
  };
}

// Every 1,000th domain is due in 5 days (within the 6-day threshold, not
// urgent); each has the state a previous run stored.
core::Status ExpireSoonOrLate(const std::shared_ptr<database::Pool>& db, int i, domain::Domain& d) {
  const core::TimePoint now = std::chrono::floor<std::chrono::seconds>(core::Env::Default()->Now());
  d.status = "valid";
  d.expires_at = now + std::chrono::hours(24) * (i % (kDomains / kDue) == 0 ? 5 : 60);
  domain::RenewalState state;
  state.domain_id = d.id;
  state.not_before = *d.expires_at - std::chrono::hours(24) * 90;
  state.not_after = d.expires_at;
  state.next_poll_at = now + std::chrono::hours(12);
  return repository::SQLRenewalStateRepository(db).Put(core::Context::Background(), state);
}

Fixture& Prepare(Dialect d) {
  static std::map<Dialect, Fixture> fixtures;
  auto it = fixtures.find(d);
  if (it != fixtures.end()) return it->second;
  Fixture& f = fixtures[d];
  f.seeded = &bench::SeededDatabase(d, {.count = kDomains, .acme_environment = "production", .each = ExpireSoonOrLate});
  f.skip = f.seeded->skip;
  if (!f.skip.empty()) return f;
  const config::DatabaseConfig& cfg = f.seeded->server->Config();
  f.counted = std::make_shared<database::Pool>(cfg.driver, CountingConnector(cfg, &f.statements),
                                               database::PoolLimits{4, 2});
  return f;
}

void BM_RunOnce(benchmark::State& state, Dialect d) {
  Fixture& f = Prepare(d);
  if (!f.skip.empty()) return state.SkipWithError(f.skip.c_str());
  repository::SQLDomainRepository repo(f.counted);
  repository::SQLRenewalStateRepository state_repo(f.counted);
  app::RepositoryDomains lister(&repo);
  app::RepositoryRenewalStates states(&state_repo);
  StubCertificates certificates;
  StubIssuer issuer;
  const int64_t before = f.statements.load();
  for (auto _ : state) {
    // A fresh scheduler each run: one that lived through hundreds of runs
    // would rightly hold new orders back for the CA's rate limit.
    RenewalScheduler scheduler(&lister, &issuer, {}, core::Env::Default(), {&certificates, &states});
    auto report = scheduler.RunOnce(core::Context::Background());
    if (!report.ok()) return state.SkipWithError(report.status().message().c_str());
    if (report->checked != kDomains || report->selected != kDue || report->succeeded != kDue) {
      const std::string why = "unexpected selection: checked " + std::to_string(report->checked) + ", selected " +
                              std::to_string(report->selected) + ", succeeded " + std::to_string(report->succeeded) +
                              ", deferred " + std::to_string(report->deferred);
      return state.SkipWithError(why.c_str());
    }
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["queries_per_run"] = static_cast<double>(f.statements.load() - before) / runs;
  state.counters["issued_per_run"] = issuer.calls / runs;
}

BENCHMARK_CAPTURE(BM_RunOnce, sqlite, Dialect::kSQLiteFile)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RunOnce, mysql, Dialect::kMySQL)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelpo::certservice

BENCHMARK_MAIN();
