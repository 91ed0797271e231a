// A signed-in administrator calling the API in-process over SQLite
// repositories; each test adds the collaborators it exercises.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "backend/internal/auth/bcrypt.h"
#include "backend/internal/database/database.h"
#include "backend/internal/database/migrate.h"
#include "backend/internal/httpapi/server.h"
#include "backend/internal/httpapi/test_util.h"
#include "backend/internal/secretstore/store.h"
#include "backend/internal/sshkey/service.h"
#include "backend/internal/testsupport/testsupport.h"

namespace kelpo::httpapi::testing {

// One map serves as the secret store of the API and of the DNS test;
// `fail_put` makes every store fail.
class MemorySecrets : public secretstore::Getter,
                      public secretstore::Putter,
                      public secretstore::Checker,
                      public secretstore::Deleter {
 public:
  // A missing reference is a kNotFound error, so callers can tell it from an entry that exists but
  // holds no values.
  core::Result<secretstore::Values> Get(const core::Context&, const std::string& ref) override {
    const auto it = stored.find(ref);
    if (it == stored.end()) return core::Status::Error("敏感信息不存在：" + ref, core::ErrorKind::kNotFound);
    return it->second;
  }
  // The default `fail_put` is OK, so stores succeed until a test assigns an error to it. The check
  // comes before the write, so a failed store leaves the earlier values in place.
  core::Status Put(const core::Context&, const std::string& ref, const secretstore::Values& values) override {
    if (!fail_put.ok()) return fail_put;
    stored[ref] = values;
    return core::Status();
  }
  core::Result<bool> Has(const core::Context&, const std::string& ref) override { return stored.contains(ref); }
  core::Status Delete(const core::Context&, const std::string& ref) override {
    // Deleting a reference that is not stored is an error too, so a second delete of the same
    // reference fails with kNotFound.
    if (stored.erase(ref) == 0) return core::Status::Error("敏感信息不存在：" + ref, core::ErrorKind::kNotFound);
    return core::Status();
  }
  std::map<std::string, secretstore::Values> stored;
  core::Status fail_put;
};

// SetUp prepares the database and the repositories, but no server runs until a test calls Start;
// Do and CreateDomain need that call first.
class EndpointTest : public ::testing::Test {
 protected:
  using Json = nlohmann::json;

  void SetUp() override {
    config::DatabaseConfig db_cfg;
    db_cfg.driver = "sqlite";
    db_cfg.dsn = tmp_.Join("kelpo.db");
    db_cfg.max_open_conns = 4;
    db_cfg.max_idle_conns = 2;
    auto db = database::Open(ctx_, db_cfg);
    ASSERT_TRUE(db.ok()) << db.status().message();
    pool_ = db->DB();
    // The migration has to come before the repositories are used, because each test starts with a
    // new database file in its own directory.
    ASSERT_TRUE(database::Migrate(ctx_, pool_.get(), "sqlite").ok());
    domains_ = std::make_unique<repository::SQLDomainRepository>(pool_);
    servers_ = std::make_unique<repository::SQLServerRepository>(pool_);
    audit_ = std::make_unique<repository::SQLAuditRepository>(pool_);
    // Hashed once per test and kept, so that a test can call Start several times with the same
    // administrator.
    auto hash = auth::HashPassword("Admin-pass1");
    ASSERT_TRUE(hash.ok());
    hash_ = *hash;
  }

  // Builds the server with the shared repositories plus what `fill` adds,
  // and signs in as the configured super administrator.
  void Start(const std::function<void(Dependencies&)>& fill = {},
             const std::function<void(config::Config&)>& configure = {}) {
    config::Config cfg = config::Default(tmp_.path());
    cfg.setup_ready = true;
    cfg.admin = {"keeper", "keeper@example.com", hash_};
    // `configure` changes the configuration before it is copied into the dependencies, while
    // `fill` runs after the defaults are set and so can replace them.
    if (configure) configure(cfg);
    Dependencies deps;
    deps.config = cfg;
    deps.logger = &logger_;
    deps.domains = domains_.get();
    deps.servers = servers_.get();
    deps.audit = audit_.get();
    deps.audit_log = audit_.get();
    if (fill) fill(deps);
    server_ = std::make_unique<Server>(std::move(deps));
    handler_ = server_->GetHandler();
    // A second Start must not carry over the session of the server it replaces.
    cookie_.clear();
    // Before setup is done there is no sign-in: the cookie stays empty and Do sends its requests
    // without a session.
    if (!cfg.setup_ready) return;
    Response login =
        Call(handler_, "POST", "/api/v1/auth/login", {}, R"({"identifier":"keeper","password":"Admin-pass1"})");
    ASSERT_EQ(login.status, 200) << login.body;
    const std::string c = HeaderValue(login.headers, "Set-Cookie");
    // Keeps "name=token" and drops the attributes after the first semicolon, which a browser would
    // not send back either.
    cookie_ = c.substr(0, c.find(';'));
  }

  Response Do(const std::string& method, const std::string& target, const std::string& body = "",
              Headers extra = {}) {
    if (!cookie_.empty()) extra.emplace("Cookie", cookie_);
    return Call(handler_, method, target, std::move(extra), body);
  }

  // An SSH key service over a secret store in the test directory.
  sshkey::Service* KeyService() {
    // Built on the first call and reused afterwards; null when the store cannot be opened, with
    // the failure already recorded. The service works on a raw pointer to `store_`, so the store
    // has to live as long as `keys_`.
    if (!keys_) {
      auto opened = secretstore::Store::Open(tmp_.Join("config"));
      EXPECT_TRUE(opened.ok()) << opened.status().message();
      if (!opened.ok()) return nullptr;
      store_ = std::move(*opened);
      keys_ = std::make_unique<sshkey::Service>(sshkey::SecretAccess::Of(store_.get()));
    }
    return keys_.get();
  }
  // A new OpenSSH private key (ssh-keygen), encrypted when `passphrase` is set.
  std::string NewPrivateKey(const std::string& name, const std::string& passphrase = "") {
    const std::string path = tmp_.Join(name);
    // Input comes from /dev/null, so ssh-keygen cannot stop the test run by waiting for an answer.
    const auto r = testsupport::RunShell("ssh-keygen -q -t ed25519 -C test -N " + testsupport::Quote(passphrase) +
                                         " -f " + testsupport::Quote(path) + " </dev/null >/dev/null 2>&1");
    EXPECT_EQ(r.exit_code, 0);
    return testsupport::ReadAll(path);
  }

  std::string CreateDomain(const std::string& name) {
    Response res = Do("POST", "/api/v1/domains", Json{{"name", name}, {"certificate_type", "single"}}.dump());
    EXPECT_EQ(res.status, 201) << res.body;
    // A failed creation returns an empty id instead of parsing a body that has none; the
    // expectation above has already recorded the failure.
    return res.status == 201 ? Json::parse(res.body)["id"].get<std::string>() : "";
  }

  // A deployment server stored directly (no SSH key behind its reference).
  deployment::Server AddServer(const std::string& name) {
    deployment::Server s;
    s.id = domain::NewID();
    s.name = name;
    s.address = "10.0.0.1";
    s.username = "deploy";
    s.private_key_ref = "secret://ssh/" + name;
    s.host_key_fingerprint = "SHA256:x";
    s.web_server = "nginx";
    // The normalized server is both stored and returned, so a test compares against what the
    // repository was given.
    s = s.Normalize();
    EXPECT_TRUE(servers_->CreateServer(ctx_, s).ok());
    return s;
  }

  // The body parsed, or a JSON string holding the raw text when it is not JSON.
  static Json Body(const Response& res) {
    Json j = Json::parse(res.body, nullptr, false);
    return j.is_discarded() ? Json(res.body) : j;
  }

  // True when some log record carries `text` in its message or attributes.
  bool Logged(const std::string& text) {
    for (const auto& e : logger_.Entries()) {
      if (e.msg.find(text) != std::string::npos) return true;
      for (const auto& a : e.attrs) {
        // Attribute values are searched as JSON text, so a quotation mark inside a string shows up
        // there with a backslash before it.
        if (a.value.dump().find(text) != std::string::npos) return true;
      }
    }
    return false;
  }

  const core::Context ctx_ = core::Context::Background();
  // Members are destroyed in reverse order: the server goes before the logger, the repositories
  // and the pool it was given, and the directory goes last, after the database in it is no longer
  // in use.
  testsupport::TempDir tmp_;
  std::shared_ptr<database::Pool> pool_;
  std::unique_ptr<repository::SQLDomainRepository> domains_;
  std::unique_ptr<repository::SQLServerRepository> servers_;
  std::unique_ptr<repository::SQLAuditRepository> audit_;
  std::unique_ptr<secretstore::Store> store_;
  std::unique_ptr<sshkey::Service> keys_;
  RecordingLogger logger_;
  std::unique_ptr<Server> server_;
  Handler handler_;
  std::string cookie_;
  std::string hash_;
};

}  // namespace kelpo::httpapi::testing
