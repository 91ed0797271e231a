// Listing domains and tasks from a table of 10,000 rows, on SQLite and MariaDB:
// the whole list, a 50-row page deep in the expiry order, and the renewal
// candidates (10 due).
#include <benchmark/benchmark.h>

#include "backend/internal/database/database.h"
#include "backend/internal/database/migrate.h"
#include "backend/internal/database/testing/dialects.h"
#include "backend/internal/repository/domain_repository.h"
#include "backend/internal/repository/task_repository.h"

namespace kelpo::repository {
namespace {

using database::testing::Dialect;
constexpr int kRows = 10000;
const core::TimePoint kNow = core::Env::Default()->Now();

struct Fixture {
  std::unique_ptr<database::testing::TestDatabase> t;
  std::shared_ptr<database::Pool> db;
  std::string skip;
};

Fixture& Prepare(Dialect d) {
  static std::map<Dialect, Fixture> fixtures;
  auto it = fixtures.find(d);
  if (it != fixtures.end()) return it->second;
  Fixture& f = fixtures[d];
  f.t = std::make_unique<database::testing::TestDatabase>(d);
  if (f.t->Failed()) {
    f.skip = f.t->FailureReason();
    return f;
  }
  const core::Context ctx = core::Context::Background();
  f.db = database::Open(ctx, f.t->Config())->DB();
  (void)database::Migrate(ctx, f.db.get(), f.t->Config().driver);
  SQLDomainRepository domains(f.db);
  SQLTaskRepository tasks(f.db);
  for (int i = 0; i < kRows; ++i) {
    auto d = domain::NewDomainWithOptions("host" + std::to_string(i) + ".example.com", "single", {}, true,
                                          "staging", "");
    (void)domains.Create(ctx, *d);
    // All issued; ten of them due within the week, the rest months away.
    const auto expiry = kNow + std::chrono::hours(24) * (i % 1000 == 0 ? 3 : 60 + i % 200);
    (void)domains.UpdateCertificateState(ctx, d->id, "valid", expiry);
    Task t;
    t.id = domain::NewID();
    t.domain_id = i % 10 == 0 ? "hot" : d->id;
    t.task_type = "certificate_issue";
    (void)tasks.CreateTask(ctx, t);
  }
  return f;
}

void BM_ListDomains(benchmark::State& state, Dialect d) {
  Fixture& f = Prepare(d);
  if (!f.skip.empty()) return state.SkipWithError(f.skip.c_str());
  SQLDomainRepository repo(f.db);
  for (auto _ : state) {
    auto list = repo.List(core::Context::Background());
    if (!list.ok() || list->size() != kRows) return state.SkipWithError("list failed");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_DomainPage(benchmark::State& state, Dialect d) {
  Fixture& f = Prepare(d);
  if (!f.skip.empty()) return state.SkipWithError(f.skip.c_str());
  SQLDomainRepository repo(f.db);
  DomainListQuery q;
  q.sort = DomainSort::kExpiresAt;
  q.limit = 50;
  // A cursor 9,000 rows in: a keyset page costs the same however deep.
  q.after = DomainCursor{"", kNow + std::chrono::hours(24) * 240};
  for (auto _ : state) {
    auto page = repo.ListPage(core::Context::Background(), q);
    if (!page.ok() || page->items.size() != 50) return state.SkipWithError("page failed");
  }
}

void BM_RenewalCandidates(benchmark::State& state, Dialect d) {
  Fixture& f = Prepare(d);
  if (!f.skip.empty()) return state.SkipWithError(f.skip.c_str());
  SQLDomainRepository repo(f.db);
  for (auto _ : state) {
    auto due = repo.ListRenewalCandidates(core::Context::Background(), kNow + std::chrono::hours(24) * 7);
    if (!due.ok() || due->size() != 10) return state.SkipWithError("candidates failed");
  }
}

void BM_ListTasks(benchmark::State& state, Dialect d) {
  Fixture& f = Prepare(d);
  if (!f.skip.empty()) return state.SkipWithError(f.skip.c_str());
  SQLTaskRepository repo(f.db);
  const std::string domain = state.range(0) ? "hot" : "";
  for (auto _ : state) {
    auto list = repo.ListTasks(core::Context::Background(), domain, 50);
    if (!list.ok() || list->size() != 50) return state.SkipWithError("list failed");
  }
}

BENCHMARK_CAPTURE(BM_ListDomains, sqlite, Dialect::kSQLiteFile)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DomainPage, sqlite, Dialect::kSQLiteFile)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RenewalCandidates, sqlite, Dialect::kSQLiteFile)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ListTasks, sqlite, Dialect::kSQLiteFile)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ListDomains, mysql, Dialect::kMySQL)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DomainPage, mysql, Dialect::kMySQL)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RenewalCandidates, mysql, Dialect::kMySQL)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ListTasks, mysql, Dialect::kMySQL)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelpo::repository

BENCHMARK_MAIN();
