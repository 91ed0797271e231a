// A database of one dialect for a benchmark: made once per process, migrated,
// and filled with numbered domains, or the reason it could not be (the
// benchmark then skips with that reason).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "backend/internal/core/status.h"
#include "backend/internal/database/pool.h"
#include "backend/internal/database/testing/dialects.h"
#include "backend/internal/domain/domain.h"

namespace kelpo::bench {

struct MigratedDatabase {
  std::unique_ptr<database::testing::TestDatabase> server;
  std::shared_ptr<database::Pool> db;
  std::string skip;  // why the benchmark cannot run; empty when it can
};

struct DomainSeed {
  int count = 0;
  std::string acme_environment = "staging";
  // Adjusts domain `i` ("host<i>.example.com", single, auto-renewed) before
  // it is stored, and may store in `db` what belongs with it; a failure ends
  // the seeding.
  std::function<core::Status(const std::shared_ptr<database::Pool>& db, int i, domain::Domain& d)> each;
};

// The database of dialect `d`, prepared on the first call with `seed`; later
// calls answer the same one whatever they pass.
MigratedDatabase& SeededDatabase(database::testing::Dialect d, const DomainSeed& seed);

}  // namespace kelpo::bench
