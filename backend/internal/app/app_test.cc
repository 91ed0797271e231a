// Composition on a real SQLite database in a temporary base directory.
#include "backend/internal/app/app.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "backend/internal/auth/bcrypt.h"
#include "backend/internal/core/fake_env.h"
#include "backend/internal/httpapi/test_util.h"
#include "backend/internal/testsupport/testsupport.h"

namespace kelpo::app {
namespace {

namespace fs = std::filesystem;
// Starts the composed App in a temporary base directory and checks what it leaves in the
// repositories, the HTTP handler, the directories and the log text. The fixture supplies a default
// configuration rooted in that directory and one fixed clock, so a second start within a test
// finds the files and rows of the first. Two tests look at a start before and after setup is
// complete, one restarts on unfinished work, and two expect the start to be refused.
const core::Context kCtx = core::Context::Background();

// A fixed clock whose pauses last until they are cancelled, so the daily
// maintenance stays parked for the whole test.
class ParkedEnv : public core::FakeEnv {
 public:
  // The requested duration is ignored. The hour is only a slice of the wait: whenever WaitFor
  // returns, Done is asked again, so nothing but the end of the context leads out of here.
  // Whatever sleeps on this clock must therefore have its context cancelled, or its thread cannot
  // be joined.
  core::Status Sleep(const core::Context& ctx, core::Duration) override {
    while (!ctx.Done()) (void)ctx.WaitFor(std::chrono::hours(1));
    return ctx.Err();
  }
};

class AppTest : public ::testing::Test {
 protected:
  config::Config Cfg() const { return config::Default(tmp_.path()); }
  // A failed start is recorded without ending the test and comes back as null, so callers assert
  // on the pointer before using it. The App receives the address of env_, which outlives it
  // because the tests hold the App in a local variable.
  std::unique_ptr<App> Start(const config::Config& cfg) {
    auto app = App::NewWithConfigPath(kCtx, cfg.paths.config + "/kelpo.json", cfg, {.env = &env_});
    EXPECT_TRUE(app.ok()) << app.status().message();
    return app.ok() ? std::move(app).value() : nullptr;
  }
  // Everything the log files of the base directory hold.
  std::string LogText(const config::Config& cfg) const {
    std::string all;
    for (const auto& e : fs::directory_iterator(cfg.paths.log)) all += testsupport::ReadAll(e.path().string());
    return all;
  }

  testsupport::TempDir tmp_;
  ParkedEnv env_;
};

TEST_F(AppTest, FreshStartCreatesStoresAndWritesNoUserBeforeSetup) {
  config::Config cfg = Cfg();
  // An administrator is configured but setup_ready keeps its default. The start must then leave
  // the user table empty, and the login is answered with 409 instead of a password check.
  cfg.admin = {"root", "root@example.com", "$2a$10$abcdefghijklmnopqrstuuABCDEFGHIJKLMNOPQRSTUVWXYZ01234"};
  auto app = Start(cfg);
  ASSERT_NE(app, nullptr);
  EXPECT_TRUE(fs::exists(cfg.paths.config + "/master.key"));
  EXPECT_TRUE(fs::exists(cfg.database.dsn));
  for (const std::string* dir : {&cfg.paths.install, &cfg.paths.certificate, &cfg.paths.data, &cfg.paths.log,
                                 &cfg.paths.backup}) {
    EXPECT_TRUE(fs::is_directory(*dir)) << *dir;
  }
  auto users = app->Users()->ListUsers(kCtx);
  ASSERT_TRUE(users.ok()) << users.status().message();
  EXPECT_TRUE(users->empty());
  httpapi::Response login = httpapi::testing::Call(app->HTTP()->GetHandler(), "POST", "/api/v1/auth/login", {},
                                                   R"({"identifier":"root","password":"x"})");
  EXPECT_EQ(login.status, 409) << login.body;
  EXPECT_TRUE(app->Close().ok());
  EXPECT_TRUE(app->Close().ok());
}

TEST_F(AppTest, CompletedSetupSyncsTheConfiguredSuperAdministrator) {
  config::Config cfg = Cfg();
  auto hash = auth::HashPassword("Correct-Horse-9");
  ASSERT_TRUE(hash.ok());
  cfg.setup_ready = true;
  // Only the hash enters the configuration; the login below sends the plain password, which shows
  // that the synced user can really sign in.
  cfg.admin = {"keeper", "keeper@example.com", *hash};
  cfg.dns.verification_state = "verified";
  cfg.web.public_ip = "203.0.113.7";
  auto app = Start(cfg);
  ASSERT_NE(app, nullptr);
  auto admin = app->Users()->GetUserByID(kCtx, auth::kPrimarySuperAdminID);
  ASSERT_TRUE(admin.ok()) << admin.status().message();
  EXPECT_EQ(admin->username, "keeper");
  EXPECT_EQ(admin->role, auth::kRoleSuperAdmin);
  httpapi::Response login = httpapi::testing::Call(app->HTTP()->GetHandler(), "POST", "/api/v1/auth/login", {},
                                                   R"({"identifier":"keeper","password":"Correct-Horse-9"})");
  EXPECT_EQ(login.status, 200) << login.body;
  auto audit = app->Audit()->ListAuditLogs(kCtx, 10);
  ASSERT_TRUE(audit.ok());
  // The single entry is the login just made, so neither the start nor the administrator sync adds
  // an audit entry of its own.
  ASSERT_EQ(audit->size(), 1u);
  EXPECT_EQ(audit->front().action, "登录成功");
}

TEST_F(AppTest, RestartRepairsInterruptedTasksAndIssuingDomains) {
  const config::Config cfg = Cfg();
  const core::TimePoint expiry = env_.Now() + 40 * 24h;
  std::string domain_id;
  {
    auto app = Start(cfg);
    ASSERT_NE(app, nullptr);
    auto d = domain::NewDomainWithOptions("shop.example.com", "single", {}, true, "staging", "");
    ASSERT_TRUE(d.ok()) << d.status().message();
    domain_id = d->id;
    ASSERT_TRUE(app->Domains()->Create(kCtx, *d).ok());
    ASSERT_TRUE(app->Domains()->UpdateCertificateState(kCtx, domain_id, "issuing", expiry).ok());
    // Two of the three statuses are unfinished, which gives the 2 failed tasks expected after the
    // restart; the successful one must stay as it is.
    for (const char* status : {"running", "queued", "success"}) {
      repository::Task t;
      t.id = domain::NewID();
      t.domain_id = domain_id;
      t.task_type = "issue";
      t.status = status;
      t.stage = "issuing";
      ASSERT_TRUE(app->Tasks()->CreateTask(kCtx, t).ok());
    }
    // Audit entries of 31 and 29 days ago.
    for (int days : {31, 29}) {
      repository::AuditLog entry{"domain.create", "domain", domain_id, "success", "", env_.Now() - days * 24h};
      ASSERT_TRUE(app->Audit()->CreateAuditLog(kCtx, entry).ok());
    }
    // Closing does not settle the tasks or the domain: their rows stay as written, which is what
    // the next start has to repair.
    ASSERT_TRUE(app->Close().ok());
  }  // the process ends here without finishing its work

  auto app = Start(cfg);
  ASSERT_NE(app, nullptr);
  auto tasks = app->Tasks()->ListTasks(kCtx, domain_id, 10);
  ASSERT_TRUE(tasks.ok()) << tasks.status().message();
  int failed = 0;
  for (const auto& t : *tasks) {
    if (t.status == "failed") {
      ++failed;
      EXPECT_EQ(t.stage, "service_restart");
    } else {
      EXPECT_EQ(t.status, "success");
    }
  }
  EXPECT_EQ(failed, 2);
  auto d = app->Domains()->GetByID(kCtx, domain_id);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->status, "failed");
  ASSERT_TRUE(d->expires_at.has_value());
  // The repair changes the status only; the expiry of 40 days ahead must survive it.
  EXPECT_EQ(*d->expires_at, expiry);
  auto audit = app->Audit()->ListAuditLogs(kCtx, 10);
  ASSERT_TRUE(audit.ok());
  ASSERT_EQ(audit->size(), 1u);
  // The clock stands still, so the ages are exact: the entry of 31 days is gone and the one of 29
  // days remains.
  EXPECT_EQ(audit->front().created_at, env_.Now() - 29 * 24h);
  // The log is read only after Close has closed it.
  ASSERT_TRUE(app->Close().ok());
  const std::string log = LogText(cfg);
  EXPECT_NE(log.find("服务重启前未完成任务已标记为失败"), std::string::npos) << log;
  EXPECT_NE(log.find("\"count\":2"), std::string::npos) << log;
  EXPECT_NE(log.find("启动时已清理过期审计日志"), std::string::npos) << log;
}

TEST_F(AppTest, UnreadableSecretStoreFailsTheStart) {
  const config::Config cfg = Cfg();
  fs::create_directories(cfg.paths.config + "/master.key");  // not a key file
  auto app = App::NewWithConfigPath(kCtx, cfg.paths.config + "/kelpo.json", cfg, {.env = &env_});
  ASSERT_FALSE(app.ok());
  // rfind with position 0 matches at the start or not at all, so this checks the prefix and leaves
  // the cause after it open.
  EXPECT_EQ(app.status().message().rfind("初始化敏感信息存储失败：", 0), 0u) << app.status().message();
}

TEST_F(AppTest, InvalidConfigurationOpensNothing) {
  config::Config cfg = Cfg();
  // The missing log directory shows that the driver is refused before any run directory is
  // created.
  cfg.database.driver = "oracle";
  auto app = App::NewWithConfigPath(kCtx, "", cfg, {.env = &env_});
  ASSERT_FALSE(app.ok());
  EXPECT_FALSE(fs::exists(cfg.paths.log));
}

}  // namespace
}  // namespace kelpo::app
