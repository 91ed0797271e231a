// A complete installation in a temporary base directory for the doctor and
// backup suites: configuration after setup, secret store with the DNS
// credential, migrated SQLite database and one domain with its certificate.
#pragma once

#include <gtest/gtest.h>

#include "backend/internal/certificate/file_store.h"
#include "backend/internal/certificate/testcerts.h"
#include "backend/internal/config/config.h"
#include "backend/internal/core/atomic_file.h"
#include "backend/internal/core/fake_env.h"
#include "backend/internal/core/paths.h"
#include "backend/internal/database/database.h"
#include "backend/internal/database/migrate.h"
#include "backend/internal/domain/domain.h"
#include "backend/internal/repository/domain_repository.h"
#include "backend/internal/secretstore/store.h"
#include "backend/internal/testsupport/testsupport.h"

namespace kelpo::admin::testing {

inline const core::Context kCtx = core::Context::Background();
inline constexpr char kDomain[] = "www.example.com";
inline constexpr char kDNSRef[] = "secret://dns/cloudflare-main";

// Members initialise in declaration order and build on each other: cfg takes its paths from base,
// and config_path takes its directory from cfg. Moving base or cfg further down would read an
// object not yet constructed. Until Seed runs, cfg holds just the defaults for that directory.
struct Installation {
  testsupport::TempDir base;
  core::FakeEnv env;  // 2026-01-01Z
  config::Config cfg = config::Default(base.path());
  std::string config_path = core::JoinPath({cfg.paths.config, config::kFileName});

  // `not_after` of the domain's certificate; `mysql_dsn` empty: an SQLite file.
  void Seed(core::TimePoint not_after, const std::string& mysql_dsn = "") {
    // Replaces the whole default database section, so the steps below run unchanged against either
    // driver.
    if (!mysql_dsn.empty()) cfg.database = {"mysql", mysql_dsn, 4, 2, 30};
    cfg.setup_ready = true;
    cfg.server.host = "127.0.0.1";
    cfg.server.port = testsupport::FreePort();
    cfg.dns = {"cloudflare", kDNSRef, "verified"};
    cfg.admin = {"keeper", "keeper@example.com", "$2a$10$abcdefghijklmnopqrstuuJ9ZxJmP2B0g8Gd6C6Z3GfJQ9m0n7V1a"};
    cfg.acme.account_email = "keeper@example.com";
    cfg.web.hostname = "kelpo.example.com";
    ASSERT_TRUE(core::MakePrivateDirs(cfg.paths.config).ok());
    // All edits to cfg come before this save; a later one would change the object in memory but
    // not the file.
    const core::Status saved = cfg.Save(config_path);
    ASSERT_TRUE(saved.ok()) << saved.message();
    auto store = secretstore::Store::Open(cfg.paths.config);
    ASSERT_TRUE(store.ok()) << store.status().message();
    ASSERT_TRUE((*store)->Put(kCtx, kDNSRef, {{"api_token", "token-1"}}).ok());

    auto db = database::Open(kCtx, cfg.database);
    ASSERT_TRUE(db.ok()) << db.status().message();
    // The schema has to exist before the repository can insert the domain row below.
    ASSERT_TRUE(database::Migrate(kCtx, db->DB().get(), cfg.database.driver).ok());
    auto d = domain::NewDomainWithOptions(kDomain, "single", {}, true, "staging", "");
    ASSERT_TRUE(d.ok()) << d.status().message();
    // The database row and the certificate file get the same expiry, so the two records agree.
    d->expires_at = not_after;
    ASSERT_TRUE(repository::SQLDomainRepository(db->DB()).Create(kCtx, *d).ok());
    db->Close();

    // Validity spans 90 days ending at not_after. With an expiry 60 days ahead, it began 30 days
    // ago, so the certificate is already valid at the fake now.
    auto chain = certificate::testcerts::MakeChain(
        {kDomain}, {.not_before = not_after - std::chrono::hours(24 * 90), .not_after = not_after});
    const certificate::FileStore files{cfg.paths.certificate, cfg.paths.backup, &env};
    auto put = files.SaveForType(kCtx, kDomain, "single",
                                 {{kDomain}, chain.leaf.cert_pem, chain.intermediate.cert_pem, chain.leaf.key_pem});
    ASSERT_TRUE(put.ok()) << put.status().message();
  }
  // Built from cfg at each call, so it follows the configuration directory that Seed filled.
  std::string KeyPath() const { return core::JoinPath({cfg.paths.config, secretstore::kMasterKeyFile}); }
  std::string SecretsPath() const { return core::JoinPath({cfg.paths.config, secretstore::kSecretsFile}); }
};

}  // namespace kelpo::admin::testing
