// Faults under a running `kelpo serve`: its MariaDB database stopped and
// started again while the program keeps running.
#include <thread>

#include "backend/internal/certificate/testcerts.h"
#include "backend/internal/database/testing/mariadb_server.h"
#include "desktop/serve_fixture.h"

namespace kelpo::desktop::testing {
namespace {

class ServeFaultsTest : public ServeAPITest {};

TEST_F(ServeFaultsTest, DatabaseOutageAnswersClearErrorsThenRecoversWithoutARestart) {
  // Declared before the program, so the program stops before its database.
  auto mariadb = database::testing::MariaDBServer::Start();
  ASSERT_TRUE(mariadb.ok()) << mariadb.status().message();
  auto dsn = (*mariadb)->CreateDatabase("serve_faults");
  ASSERT_TRUE(dsn.ok()) << dsn.status().message();
  // Ready needs the management certificate's files; behind a proxy the
  // listener itself stays plain HTTP, so the test's client can talk to it.
  SeedBase(base_.path(), *dsn);
  const std::string config_path = base_.Join("Kelpo/config/kelpo.json");
  auto cfg = config::LoadWithEnv(config_path);
  ASSERT_TRUE(cfg.ok()) << cfg.status().message();
  const auto tls = certificate::testcerts::MakeChain({"kelpo.example.com"});
  cfg->server.https_mode = "proxy";
  cfg->server.tls_cert = base_.Join("tls.pem");
  cfg->server.tls_key = base_.Join("tls.key");
  testsupport::WriteAll(cfg->server.tls_cert, tls.leaf.cert_pem);
  testsupport::WriteAll(cfg->server.tls_key, tls.leaf.key_pem);
  ASSERT_TRUE(cfg->Save(config_path).ok());
  auto serve = StartOn(base_.path());
  ASSERT_TRUE(serve->ready());
  Client root(serve->port());
  ASSERT_EQ(root.Login("keeper", kAdminPassword).status, 200);
  const Json domain{{"name", "db.example.com"}, {"certificate_type", "single"}, {"dns_provider", "cloudflare"}};
  ASSERT_EQ(root.Do("POST", "/api/v1/domains", domain).status, 201);

  const Reply ready_before = root.Do("GET", "/readyz");
  ASSERT_EQ(ready_before.status, 200) << ready_before.raw;
  (*mariadb)->Stop();
  Reply list = root.Do("GET", "/api/v1/domains");
  EXPECT_EQ(list.status, 500) << list.raw;
  EXPECT_FALSE(ErrorOf(list).empty()) << list.raw;  // a fixed Chinese message ...
  EXPECT_EQ(list.raw.find("MySQL"), std::string::npos) << list.raw;  // ... and no driver text
  EXPECT_EQ(list.raw.find("127.0.0.1"), std::string::npos) << list.raw;
  Json late = domain;
  late["name"] = "late.example.com";
  Reply created = root.Do("POST", "/api/v1/domains", late);
  EXPECT_GE(created.status, 500) << created.raw;
  Reply unready = root.Do("GET", "/readyz");
  EXPECT_EQ(unready.status, 503) << unready.raw;
  EXPECT_EQ(unready.body.value("reason", ""), "database_unavailable") << unready.raw;
  EXPECT_EQ(root.Do("GET", "/healthz").status, 200);  // the process itself is alive

  ASSERT_TRUE((*mariadb)->Restart().ok());
  // The pool drops the broken connections and opens new ones: no restart.
  Reply again;
  for (int i = 0; i < 150; ++i) {
    again = root.Do("GET", "/api/v1/domains");
    if (again.status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_EQ(again.status, 200) << again.raw << Log();
  ASSERT_EQ(again.body["items"].size(), 1u) << again.raw;
  EXPECT_EQ(again.body["items"][0]["name"], "db.example.com");
  EXPECT_EQ(root.Do("POST", "/api/v1/domains", late).status, 201);
  Reply ready = root.Do("GET", "/readyz");
  EXPECT_EQ(ready.status, 200) << ready.raw;
}

}  // namespace
}  // namespace kelpo::desktop::testing
