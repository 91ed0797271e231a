// Listing domains and tasks from a table of 10,000 rows, on SQLite and MariaDB.
#include <benchmark/benchmark.h>

#include "backend/internal/repository/domain_repository.h"
#include "backend/internal/repository/task_repository.h"
#include "bench/support/migrated_database.h"

namespace kelpo::repository {
namespace {

using database::testing::Dialect;
constexpr int kRows = 10000;

// Each domain with one task; every tenth task is on the one "hot" domain.
core::Status AddTask(const std::shared_ptr<database::Pool>& db, int i, const domain::Domain& d) {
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
BENCHMARK_CAPTURE(BM_ListTasks, sqlite, Dialect::kSQLiteFile)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ListDomains, mysql, Dialect::kMySQL)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ListTasks, mysql, Dialect::kMySQL)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelpo::repository

BENCHMARK_MAIN();
