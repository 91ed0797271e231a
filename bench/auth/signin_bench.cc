// Sign-in answer time by outcome, in-process over SQLite: an unknown
// identifier, a disabled user, a database user's wrong password, the super
// administrator's wrong password and a correct sign-in. Goal: every refusal
// within 10% of the others (one bcrypt comparison each), so the answer time
// does not tell which accounts exist.
//
//   signin_bench [--benchmark_repetitions=n]
#include <benchmark/benchmark.h>

#include <atomic>

#include "backend/internal/auth/bcrypt.h"
#include "backend/internal/database/database.h"
#include "backend/internal/database/migrate.h"
#include "backend/internal/httpapi/server.h"
#include "backend/internal/httpapi/test_util.h"
#include "backend/internal/repository/user_repository.h"
#include "backend/internal/testsupport/testsupport.h"

namespace kelpo::httpapi {
namespace {

struct Fixture {
  testsupport::TempDir dir;
  std::shared_ptr<database::Pool> db;
  std::unique_ptr<repository::SQLUserRepository> users;
  std::unique_ptr<Server> server;
  Handler handler;
  std::string skip;
};

Fixture& Prepare() {
  static Fixture* f = [] {
    auto* f = new Fixture;
    const core::Context ctx = core::Context::Background();
    config::DatabaseConfig db_cfg;
    db_cfg.driver = "sqlite";
    db_cfg.dsn = f->dir.Join("kelpo.db");
    db_cfg.max_open_conns = 4;
    db_cfg.max_idle_conns = 2;
    auto opened = database::Open(ctx, db_cfg);
    auto admin_hash = auth::HashPassword("Admin-pass1");
    auto user_hash = auth::HashPassword("Ops-pass12");
    if (!opened.ok() || !admin_hash.ok() || !user_hash.ok()) {
      f->skip = "setup failed";
      return f;
    }
    f->db = opened->DB();
    (void)database::Migrate(ctx, f->db.get(), "sqlite");
    f->users = std::make_unique<repository::SQLUserRepository>(f->db, "sqlite");
    (void)f->users->CreateUser(ctx, {"u-ops", "ops", "ops@example.com", *user_hash, "admin", "active"});
    (void)f->users->CreateUser(ctx, {"u-gone", "gone", "gone@example.com", *user_hash, "admin", "disabled"});
    // The super administrator's database copy, as composition keeps it.
    (void)f->users->EnsureSuperAdmin(ctx, {"primary-super-admin", "keeper", "keeper@example.com", *admin_hash});
    config::Config cfg = config::Default(f->dir.path());
    cfg.setup_ready = true;
    cfg.admin = {"keeper", "keeper@example.com", *admin_hash};
    Dependencies deps;
    deps.config = cfg;
    deps.users = f->users.get();
    f->server = std::make_unique<Server>(std::move(deps));
    f->handler = f->server->GetHandler();
    return f;
  }();
  return *f;
}

// Every attempt from its own address, so no throttle ever answers instead.
std::string NextClient() {
  static std::atomic<uint32_t> n{0};
  const uint32_t i = ++n;
  return "10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." +
         std::to_string(i & 255) + ":4000";
}

void BM_SignIn(benchmark::State& state, const char* identifier, const char* password, int want) {
  Fixture& f = Prepare();
  if (!f.skip.empty()) return state.SkipWithError(f.skip.c_str());
  const std::string body = nlohmann::json{{"identifier", identifier}, {"password", password}}.dump();
  for (auto _ : state) {
    const Response res = testing::CallFrom(f.handler, NextClient(), "POST", "/api/v1/auth/login", {}, body);
    if (res.status != want) return state.SkipWithError(("unexpected status " + std::to_string(res.status)).c_str());
  }
}

BENCHMARK_CAPTURE(BM_SignIn, unknown_identifier, "nobody", "Wrong-pass1", 401)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SignIn, disabled_user, "gone", "Ops-pass12", 401)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SignIn, user_wrong_password, "ops", "Wrong-pass1", 401)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SignIn, admin_wrong_password, "keeper", "Wrong-pass1", 401)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SignIn, user_correct, "ops", "Ops-pass12", 200)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelpo::httpapi

BENCHMARK_MAIN();
