/*
 * Builds a benchmark's database in stages: start the server, open a pool, migrate the schema, then
 * insert the numbered domains. The first stage to fail leaves its message in `skip` and the later
 * ones don't run, so callers must check `skip` before using `db`, which may still be null.
 */
#include "bench/support/migrated_database.h"

#include <map>

#include "backend/internal/database/database.h"
#include "backend/internal/database/migrate.h"
#include "backend/internal/repository/domain_repository.h"

namespace kelpo::bench {
namespace {

core::Status Seed(const core::Context& ctx, const std::shared_ptr<database::Pool>& db, const DomainSeed& seed) {
  repository::SQLDomainRepository domains(db);
  for (int i = 0; i < seed.count; ++i) {
    auto d = domain::NewDomainWithOptions("host" + std::to_string(i) + ".example.com", "single", {}, true,
                                          seed.acme_environment, "");
    if (!d.ok()) return d.status();
    // Runs before Create so that its changes to the domain reach the stored row; anything it
    // writes to `db` itself therefore goes in ahead of that row.
    if (seed.each) KELPO_RETURN_IF_ERROR(seed.each(db, i, *d));
    KELPO_RETURN_IF_ERROR(domains.Create(ctx, *d));
  }
  return core::Status::OK();
}

MigratedDatabase Prepare(database::testing::Dialect d, const DomainSeed& seed) {
  MigratedDatabase out;
  out.server = std::make_unique<database::testing::TestDatabase>(d);
  if (out.server->Failed()) {
    out.skip = out.server->FailureReason();
    return out;
  }
  const core::Context ctx = core::Context::Background();
  auto opened = database::Open(ctx, out.server->Config());
  if (!opened.ok()) {
    out.skip = opened.status().message();
    return out;
  }
  out.db = opened->DB();
  core::Status s = database::Migrate(ctx, out.db.get(), out.server->Config().driver);
  if (s.ok()) s = Seed(ctx, out.db, seed);
  if (!s.ok()) out.skip = s.message();
  return out;
}

}  // namespace

MigratedDatabase& SeededDatabase(database::testing::Dialect d, const DomainSeed& seed) {
  // A benchmark process runs its cases one after another, from one thread.
  static std::map<database::testing::Dialect, MigratedDatabase> prepared;
  // Looking up first keeps Prepare from running again for a known dialect. A failed preparation is
  // kept too, not retried, and map references stay valid as other dialects are added.
  auto it = prepared.find(d);
  if (it == prepared.end()) it = prepared.emplace(d, Prepare(d, seed)).first;
  return it->second;
}

}  // namespace kelpo::bench
