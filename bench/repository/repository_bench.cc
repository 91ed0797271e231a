// Listing domains and tasks from a table of 10,000 rows, on SQLite and MariaDB:
// the whole list, a 50-row page deep in the expiry order, and the renewal
// candidates (10 due).
#include <benchmark/benchmark.h>

#include "backend/internal/repository/domain_repository.h"
#include "backend/internal/repository/task_repository.h"
#include "bench/support/migrated_database.h"

namespace kelpo::repository {
namespace {

using database::testing::Dialect;
constexpr int kRows = 10000;
const core::TimePoint kNow = core::Env::Default()->Now();

// Each domain issued, ten of them due within the week and the rest months
// away, with one task; every tenth task is on the one "hot" domain.
core::Status AddTask(const std::shared_ptr<database::Pool>& db, int i, domain::Domain& d) {
  d.status = "valid";
  d.expires_at = kNow + std::chrono::hours(24) * (i % 1000 == 0 ? 3 : 60 + i % 200);
  Task t;
  t.id = domain::NewID();
  t.domain_id = i % 10 == 0 ? "hot" : d.id;
  t.task_type = "certificate_issue";
  return SQLTaskRepository(db).CreateTask(core::Context::Background(), t);
}

bench::MigratedDatabase& Prepare(Dialect d) {
  return bench::SeededDatabase(d, {.count = kRows, .each = AddTask});
}

void BM_ListDomains(benchmark::State& state, Dialect d) {
  bench::MigratedDatabase& f = Prepare(d);
  if (!f.skip.empty()) return state.SkipWithError(f.skip.c_str());
  SQLDomainRepository repo(f.db);
  for (auto _ : state) {
    auto list = repo.List(core::Context::Background());
    if (!list.ok() || list->size() != kRows) return state.SkipWithError("list failed");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_DomainPage(benchmark::State& state, Dialect d) {
  bench::MigratedDatabase& f = Prepare(d);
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
  bench::MigratedDatabase& f = Prepare(d);
  if (!f.skip.empty()) return state.SkipWithError(f.skip.c_str());
  SQLDomainRepository repo(f.db);
  for (auto _ : state) {
    auto due = repo.ListRenewalCandidates(core::Context::Background(), {kNow + std::chrono::hours(24) * 7, kNow});
    if (!due.ok() || due->domains.size() != 10) return state.SkipWithError("candidates failed");
  }
}

void BM_ListTasks(benchmark::State& state, Dialect d) {
  bench::MigratedDatabase& f = Prepare(d);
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
