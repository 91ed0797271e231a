// What the API suites through the real program share: the peers (Pebble,
// challtestsrv and the Cloudflare-wire API mirrored into challtestsrv), a
// `kelpo serve` process on a base directory, a cookie-keeping client and a
// seeded installation whose setup is complete.
#pragma once

#include <httplib.h>
#include <signal.h>

#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/internal/acme/pebble_servers.h"
#include "backend/internal/auth/bcrypt.h"
#include "backend/internal/config/config.h"
#include "backend/internal/core/atomic_file.h"
#include "backend/internal/dnsprovider/testing/fake_apis.h"
#include "backend/internal/secretstore/store.h"
#include "backend/internal/testsupport/listening_peer.h"
#include "backend/internal/testsupport/testsupport.h"

namespace kelpo::desktop::testing {

using Json = nlohmann::json;
using namespace std::chrono_literals;

inline const core::Context kCtx = core::Context::Background();
inline constexpr char kAdminPassword[] = "Admin-pass1";
inline constexpr char kDNSCredentialRef[] = "secret://dns/cloudflare-test";
inline constexpr char kDNSToken[] = "cf-token-3e8a1c5b7d";
inline constexpr char kZone[] = "example.com";

// Pebble, challtestsrv and the Cloudflare-wire API whose records are
// mirrored into challtestsrv, shared by every case.
struct Peers {
  acme::testing::PebbleServers pebble;
  dnsprovider::testing::FakeZones zones{{kZone}};
  std::unique_ptr<dnsprovider::testing::FakeAPI> cloudflare;

  // By default every order needs its own challenge, so an issue always
  // reaches the DNS API.
  explicit Peers(const std::vector<std::string>& pebble_env = {"PEBBLE_AUTHZREUSE=0"}) : pebble(pebble_env) {
    // A change that did not reach challtestsrv fails here, not as a record never seen.
    zones.on_change = [this](const std::string& fqdn, const std::vector<std::string>& values) {
      const core::Status mirrored = pebble.SetTXT(fqdn, values);
      EXPECT_TRUE(mirrored.ok()) << mirrored.message();
    };
    cloudflare = dnsprovider::testing::NewFakeCloudflare(&zones, kDNSToken, kDNSToken);
  }
};

// One `kelpo serve` process on `base`; killed on destruction.
class Serve {
 public:
  // `extra` variables are set for the child on top of the peers' ones.
  using EnvList = std::vector<std::pair<const char*, std::string>>;
  Serve(const std::string& base, const Peers& peers, const std::string& log, const EnvList& extra = {}) {
    EnvList vars{{"KELPO_DESKTOP_BASE_DIR", base},
                 {"KELPO_ACME_STAGING_DIRECTORY", peers.pebble.DirectoryURL()},
                 {"SSL_CERT_FILE", peers.pebble.TLSCertFile()},
                 {"KELPO_DNS_RESOLVERS", peers.pebble.DNSResolver()},
                 {"KELPO_DNS_API_BASE_CLOUDFLARE", peers.cloudflare->url()}};
    vars.insert(vars.end(), extra.begin(), extra.end());
    auto started = testsupport::StartListening("kelpo serve", log, [&](int port) {
      // The child inherits the environment as it is at the spawn.
      std::vector<std::unique_ptr<testsupport::ScopedEnv>> scoped;
      for (const auto& [name, value] : vars) scoped.push_back(std::make_unique<testsupport::ScopedEnv>(name, value));
      auto process = std::make_unique<testsupport::Process>(
          std::vector<std::string>{KELPO_BINARY, "serve", "--listen", "127.0.0.1:" + std::to_string(port)}, log);
      while (!scoped.empty()) scoped.pop_back();  // restored in reverse order
      return process;
    });
    if (!started.ok()) {
      failure_ = started.status().message();
      return;
    }
    port_ = started->port;
    process_ = std::move(started->process);
    ready_ = true;
  }
  // Why it did not start, with the program's own output.
  const std::string& failure() const { return failure_; }
  bool ready() const { return ready_; }
  int port() const { return port_; }
  pid_t pid() const { return process_->pid(); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Kill() {
    ::kill(process_->pid(), SIGKILL);
    process_.reset();
  }

 private:
  int port_ = 0;
  std::unique_ptr<testsupport::Process> process_;
  bool ready_ = false;
  std::string failure_;
};

struct Reply {
  int status = 0;
  Json body;
  std::string raw;
  std::string set_cookie;
};

// A browser-like client: keeps the session cookie it was given.
class Client {
 public:
  explicit Client(int port) : http_("127.0.0.1", port) { http_.set_read_timeout(600, 0); }
  Reply Do(const std::string& method, const std::string& path, const Json& body = nullptr,
           httplib::Headers extra = {}) {
    httplib::Headers headers = std::move(extra);
    if (!cookie_.empty()) headers.emplace("Cookie", cookie_);
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.headers = headers;
    if (!body.is_null()) {
      req.body = body.dump();
      req.set_header("Content-Type", "application/json");
    }
    Reply reply;
    auto res = http_.send(req);
    if (!res) return reply;
    reply.status = res->status;
    reply.raw = res->body;
    reply.set_cookie = res->get_header_value("Set-Cookie");
    reply.body = Json::parse(res->body, nullptr, false);
    return reply;
  }
  // A multipart/form-data POST of text files, one per field.
  Reply Upload(const std::string& path, const std::vector<std::pair<std::string, std::string>>& files) {
    httplib::MultipartFormDataItems items;
    for (const auto& [field, content] : files) items.push_back({field, content, field + ".pem", "application/x-pem-file"});
    httplib::Headers headers;
    if (!cookie_.empty()) headers.emplace("Cookie", cookie_);
    Reply reply;
    auto res = http_.Post(path, headers, items);
    if (!res) return reply;
    reply.status = res->status;
    reply.raw = res->body;
    reply.body = Json::parse(res->body, nullptr, false);
    return reply;
  }
  Reply Login(const std::string& identifier, const std::string& password) {
    Reply r = Do("POST", "/api/v1/auth/login", {{"identifier", identifier}, {"password", password}});
    if (r.status == 200) cookie_ = r.set_cookie.substr(0, r.set_cookie.find(';'));
    return r;
  }
  const std::string& cookie() const { return cookie_; }

 private:
  httplib::Client http_;
  std::string cookie_;
};

inline std::string ErrorOf(const Reply& r) { return r.body.is_object() ? r.body.value("error", "") : ""; }

// A base directory whose configuration has completed setup, with the DNS
// credential in the secret store; `dsn` empty means an SQLite file.
inline void SeedBase(const std::string& base, const std::string& dsn) {
  config::Config cfg = config::Default(base);
  ASSERT_TRUE(core::MakePrivateDirs(cfg.paths.config).ok());
  cfg.setup_ready = true;
  auto hash = auth::HashPassword(kAdminPassword);
  ASSERT_TRUE(hash.ok());
  cfg.admin = {"keeper", "keeper@example.com", *hash};
  cfg.acme.environment = "staging";
  cfg.acme.account_email = "keeper@example.com";
  cfg.acme.propagation_timeout_secs = 60;
  cfg.acme.propagation_polling_interval_secs = 1;
  cfg.dns.provider = "cloudflare";
  cfg.dns.credential_ref = kDNSCredentialRef;
  cfg.dns.verification_state = "verified";
  cfg.web.hostname = "kelpo.example.com";
  if (!dsn.empty()) {
    cfg.database.driver = "mysql";
    cfg.database.dsn = dsn;
  }
  const core::Status saved = cfg.Save(cfg.paths.config + "/kelpo.json");
  ASSERT_TRUE(saved.ok()) << saved.message();
  auto store = secretstore::Store::Open(cfg.paths.config);
  ASSERT_TRUE(store.ok()) << store.status().message();
  ASSERT_TRUE((*store)->Put(kCtx, kDNSCredentialRef, {{"api_token", kDNSToken}}).ok());
}

class ServeAPITest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::unsetenv("KELPO_CONFIG_PATH");
    ::unsetenv("DISPLAY");
    peers_ = new Peers();
  }
  static void TearDownTestSuite() {
    delete peers_;
    peers_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(peers_->pebble.ok()) << peers_->pebble.failure(); }

  // Seeds a base directory and starts the program on it.
  std::unique_ptr<Serve> StartSeeded(const std::string& dsn = "", const Serve::EnvList& extra = {}) {
    SeedBase(base_.path(), dsn);
    return StartOn(base_.path(), extra);
  }
  std::unique_ptr<Serve> StartOn(const std::string& base, const Serve::EnvList& extra = {}) {
    auto serve = std::make_unique<Serve>(base, *peers_, log_.Join("serve.log"), extra);
    EXPECT_TRUE(serve->ready()) << serve->failure();
    return serve;
  }
  std::string Log() { return testsupport::ReadAll(log_.Join("serve.log")); }
  // Signs `root` in as the super administrator and creates a single-name
  // domain of the test zone on the Cloudflare-wire API; its id.
  static std::string CreateDomain(Client& root, const std::string& name) {
    EXPECT_EQ(root.Login("keeper", kAdminPassword).status, 200);
    Reply created = root.Do("POST", "/api/v1/domains",
                            {{"name", name}, {"certificate_type", "single"}, {"dns_provider", "cloudflare"}});
    EXPECT_EQ(created.status, 201) << created.raw;
    return created.body.value("id", "");
  }
  // An issue whose DNS API calls are held until ReleaseHeldDNS. Going out of
  // scope lets them go first, so an assertion that ends the test early never
  // leaves it waiting for an answer that cannot come.
  class HeldIssue {
   public:
    explicit HeldIssue(std::future<Reply> answer) : answer_(std::move(answer)) {}
    HeldIssue(HeldIssue&&) = default;
    ~HeldIssue() {
      if (answer_.valid()) ReleaseHeldDNS();
    }
    std::future_status wait_for(std::chrono::seconds timeout) const { return answer_.wait_for(timeout); }
    Reply get() { return answer_.get(); }

   private:
    std::future<Reply> answer_;
  };
  // Starts an issue of domain `id` on the program at `port` whose first DNS
  // API call is held; returns once it is held. Pebble reuses a valid
  // authorisation for 1 order in 100 even when told not to (it reuses unless
  // a draw from 0–99 exceeds the percentage), and such an order needs no DNS
  // record: another order is started then, so callers take their "before"
  // figures after this returns.
  static HeldIssue StartHeldIssue(int port, const std::string& id) {
    for (int attempt = 0; attempt < 4; ++attempt) {
      peers_->cloudflare->SetFault(dnsprovider::testing::Fault::kHang, 1);
      HeldIssue issue(std::async(std::launch::async, [port, id] {
        Client c(port);
        c.Login("keeper", kAdminPassword);
        return c.Do("POST", "/api/v1/domains/" + id + "/issue");
      }));
      const auto deadline = std::chrono::steady_clock::now() + 2min;
      bool answered = false;
      while (std::chrono::steady_clock::now() < deadline) {
        if (peers_->cloudflare->WaitHanging(200ms)) return issue;
        if (issue.wait_for(0s) == std::future_status::ready) {
          answered = true;
          break;
        }
      }
      const Reply reply = answered ? issue.get() : Reply{};
      ReleaseHeldDNS();
      if (!answered || !reply.body.is_object() || !reply.body.contains("certificate")) {
        // Say why instead of waiting for the suite's timeout.
        ADD_FAILURE() << "the issue never reached the DNS API; it answered: "
                      << (answered ? reply.raw : "nothing within 2 minutes");
        return issue;
      }
    }
    ADD_FAILURE() << "four orders in a row reused their authorisation";
    return HeldIssue(std::async(std::launch::deferred, [] { return Reply{}; }));
  }
  // Lets the held DNS call go: it answers 503, later calls succeed.
  static void ReleaseHeldDNS() {
    peers_->cloudflare->SetFault(dnsprovider::testing::Fault::kNone);
    peers_->cloudflare->Release();
  }

  static inline Peers* peers_ = nullptr;
  testsupport::TempDir base_, log_;
};

}  // namespace kelpo::desktop::testing
