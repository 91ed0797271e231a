// Settings view and patch: secrets kept out of the view, credentials moved
// into the store and rolled back on failure, DNS credentials only through a
// verified session, the restart verdict and the renewal policy hook.
#include <gtest/gtest.h>

#include "backend/internal/core/fake_env.h"
#include "backend/internal/httpapi/endpoint_fixture.h"
#include "backend/internal/setup/testing_fakes.h"

namespace kelpo::httpapi {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

using testing::MemorySecrets;

// Runs a server over an in-memory secret store, a DNS verification manager with scripted
// collaborators and a list that records renewal policies. A test sends a patch and then compares
// the places a save touches: the answer, the running configuration, the store and the file at
// config_path_.
class SettingsEndpointsTest : public testing::EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    // Configure names both of these references. They have to be in the store from the start,
    // because a save is refused when a secret the configuration refers to is missing, even if the
    // patch does not touch it.
    secrets_.stored = {{kOldDNS, {{"api_token", "old"}}}, {kOldSMTP, {{"username", "u"}, {"password", "p"}}}};
    // apply_configuration is not set here, so a replaced DNS secret is gone as soon as the PUT
    // returns; the test that needs a delayed deletion starts its own server.
    Start([this](Dependencies& d) {
      d.config_path = config_path_;
      d.secrets = secretstore::Views::Of(&secrets_);
      d.setup_dns = &manager_;
      d.update_renewal_policy = [this](const certservice::RenewalPolicy& p) { policies_.push_back(p); };
    }, Configure);
    // The starting configuration has to pass the rules by itself, or a 400 in a later test could
    // come from the setup and not from the patch.
    const config::Config cfg = server_->CurrentConfig();
    ASSERT_TRUE(cfg.Validate().ok()) << cfg.Validate().message();
  }

  static void Configure(config::Config& c) {
    c.web.hostname = "kelpo.example.com";
    // The order is provider, credential reference, verification state; the comparisons with
    // config::DNSConfig below rely on it.
    c.dns = {"cloudflare", kOldDNS, "verified"};
    c.notification.smtp_username = "mailer";
    c.notification.smtp_credential_ref = kOldSMTP;
    // This value sits in the configuration itself and not in the store, which gives the view test
    // a secret that could leak from there.
    c.notification.http_headers = std::map<std::string, std::string>{{"X-Api-Key", "header-secret"}};
  }
  Response Put(const Json& patch) { return Do("PUT", "/api/v1/settings", patch.dump()); }

  // A passed DNS test: its reference and token.
  std::pair<std::string, std::string> VerifiedSession(const std::string& provider, const std::string& domain) {
    // The manager and the settings routes share secrets_, so the tested token is already stored
    // under its new reference when the patch presents it. EXPECT is used since ASSERT works only
    // in functions that return void.
    const setup::DNSVerificationOutcome out = manager_.Verify(ctx_, {provider, domain, {{"api_token", "new-token"}}});
    EXPECT_TRUE(out.error.ok()) << out.error.message();
    return {out.result.credential_ref, out.result.verification_token};
  }

  static constexpr char kOldDNS[] = "secret://dns/cloudflare/old";
  static constexpr char kOldSMTP[] = "secret://notification/old-smtp";
  const std::string config_path_ = tmp_.Join("kelpo.json");
  // Declaration order matters: the factory, tester and manager take addresses of members above
  // them, and destruction in reverse order ends each user before what it points to.
  core::FakeEnv env_;
  setup::testing::Script script_;
  setup::testing::FakePublicDNS dns_;
  setup::testing::ScriptedFactory factory_{&script_, &dns_};
  setup::Tester tester_{&factory_, &dns_, 10s, 2s, &env_};
  MemorySecrets secrets_;
  setup::DNSVerificationManager manager_{&tester_, &secrets_, &env_};
  std::vector<certservice::RenewalPolicy> policies_;
};

TEST_F(SettingsEndpointsTest, ViewShowsFlagsNeverSecrets) {
  Response res = Do("GET", "/api/v1/settings");
  ASSERT_EQ(res.status, 200);
  const Json v = Body(res);
  // Compares the whole object, so an added field such as the credential reference would fail here.
  EXPECT_EQ(v["dns"], (Json{{"provider", "cloudflare"}, {"verification_state", "verified"}, {"credential_configured", true}}));
  EXPECT_EQ(v["notification"]["smtp_credential_configured"], true);
  // The header from Configure does not count as an HTTP credential, so this flag stays false while
  // the SMTP one is true.
  EXPECT_EQ(v["notification"]["http_credential_configured"], false);
  EXPECT_EQ(v["paths"].size(), 1u);
  EXPECT_FALSE(v.contains("admin"));
  EXPECT_FALSE(v.contains("database"));
  for (const char* secret : {"secret://", "header-secret", "password_hash", "tls_key"}) {
    EXPECT_EQ(res.body.find(secret), std::string::npos) << secret;
  }
}

// The cases run one after another on the same server and add up, since nothing is reset but the
// file. That is why the checks after the loop can find the host name, port and renewal settings of
// different rows in one configuration.
TEST_F(SettingsEndpointsTest, RestartVerdictFollowsWhatChanged) {
  const struct {
    std::string name;
    Json patch;
    bool restart;
    std::string message;
  } cases[] = {
      {"empty patch", Json::object(), false, "设置已保存"},
      {"renewal threshold only", {{"acme", {{"renewal_threshold_days", 8}}}}, false, "设置已保存"},
      {"management host name only", {{"web", {{"hostname", " admin.example.com "}}}}, false, "设置已保存"},
      {"port", {{"server", {{"port", 9443}}}}, true,
       "设置已保存；服务监听地址、端口或 HTTPS 模式已变更，请重启 Kelpo 服务"},
      // Mail settings and the ACME account reach the running services at once.
      {"sender name", {{"notification", {{"sender_name", "Ops"}}}}, false, "设置已保存"},
      {"account e-mail", {{"acme", {{"account_email", "certs@example.com"}}}}, false, "设置已保存"},
      // The renewal policy too: the scheduler takes it at once.
      {"renewal windows and parallelism", {{"acme", {{"ari_enabled", false}, {"renewal_parallelism", 2}}}}, false,
       "设置已保存"},
      {"propagation wait", {{"acme", {{"propagation_timeout_secs", 300}}}}, true,
       "设置已保存；Web 页面开关、证书目录或 DNS 传播检查参数已变更，请重启 Kelpo 服务"},
  };
  for (const auto& c : cases) {
    // With the old file gone, Load can succeed only if this very save wrote a new one, which the
    // empty patch has to do as well.
    std::remove(config_path_.c_str());
    Response res = Put(c.patch);
    ASSERT_EQ(res.status, 200) << c.name << ": " << res.body;
    EXPECT_EQ(Body(res)["restart_required"], c.restart) << c.name;
    EXPECT_EQ(Body(res)["message"], c.message) << c.name;
    // The settings in the answer must match what a fresh GET gives, so a client can show them
    // without asking again.
    EXPECT_EQ(Body(res)["settings"], Body(Do("GET", "/api/v1/settings"))) << c.name;
    // Written to the file every time, and what the file holds is what runs.
    auto saved = config::Load(config_path_);
    ASSERT_TRUE(saved.ok()) << c.name << ": " << saved.status().message();
    EXPECT_EQ(*saved, server_->CurrentConfig()) << c.name;
  }
  // The patch sent " admin.example.com " with a blank on each side; the saved name is trimmed.
  EXPECT_EQ(server_->CurrentConfig().web.hostname, "admin.example.com");
  EXPECT_FALSE(server_->CurrentConfig().acme.ari_enabled);
  EXPECT_EQ(Body(Do("GET", "/api/v1/settings"))["acme"]["renewal_parallelism"], 2);
  EXPECT_EQ(server_->CurrentConfig().server.port, 9443);
  // One call for each of the eight saves, including those that change no renewal setting.
  ASSERT_EQ(policies_.size(), std::size(cases));
  // Index 1 is the second row, whose 8 days arrive as a duration of 192 hours.
  EXPECT_EQ(policies_[1].renewal_threshold, 8 * 24h);
}

// Once set up, the installation must keep a verified DNS credential: a
// provider change without a passed test is refused and loses nothing.
TEST_F(SettingsEndpointsTest, ProviderChangeNeedsAPassedTest) {
  // Names a new provider but brings no reference or token, so the saved credential, tested for
  // cloudflare, would be left beside aliyun.
  Response res = Put({{"dns", {{"provider", "aliyun"}}}});
  EXPECT_EQ(res.status, 400);
  // This is the message of the general validation; a reference or token that fails its check
  // answers with the DNS message seen in the tests below.
  EXPECT_EQ(Body(res), (Json{{"error", "设置内容校验失败"}}));
  EXPECT_EQ(server_->CurrentConfig().dns, (config::DNSConfig{"cloudflare", kOldDNS, "verified"}));
  EXPECT_TRUE(secrets_.stored.contains(kOldDNS));
}

TEST_F(SettingsEndpointsTest, VerifiedSessionBringsInTheNewCredentialOnce) {
  const auto [ref, token] = VerifiedSession("cloudflare", "example.com");
  // The domain must be the one the session was tested with, because the check takes token,
  // provider, reference and domain together.
  const Json patch = {{"dns", {{"credential_ref", ref}, {"verification_token", token}, {"test_domain", "example.com"}}}};
  Response res = Put(patch);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(server_->CurrentConfig().dns, (config::DNSConfig{"cloudflare", ref, "verified"}));
  EXPECT_TRUE(secrets_.stored.contains(ref));
  EXPECT_FALSE(secrets_.stored.contains(kOldDNS));
  // The session is used up: the same token cannot be presented again.
  EXPECT_FALSE(manager_.Check(token, "cloudflare", ref, "example.com").ok());
  // The reference in this patch is now the one in use. The cleanup after a refusal must therefore
  // tell it from a freshly tested entry, or it would delete the live credential.
  Response again = Put(patch);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(Body(again), (Json{{"error", "保存 DNS 设置失败"}}));
  // A refused change drops nothing that the configuration uses.
  EXPECT_TRUE(secrets_.stored.contains(ref));
  EXPECT_EQ(server_->CurrentConfig().dns.credential_ref, ref);
}

// The services get each saved configuration at once; the DNS credential it
// replaced is deleted only when no operation works with the old one.
TEST_F(SettingsEndpointsTest, ServicesTakeTheSavedConfigurationAndRetireTheOldCredential) {
  std::vector<config::Config> applied;
  std::function<void()> release;
  // Starts again with a hook that keeps the release function and does not call it, so the test
  // plays the part of services still busy with the old configuration.
  Start([&](Dependencies& d) {
    d.config_path = config_path_;
    d.secrets = secretstore::Views::Of(&secrets_);
    d.setup_dns = &manager_;
    d.apply_configuration = [&](const config::Config& next, std::function<void()> released) {
      // A copy is kept, because the reference is only known to be good during the call.
      applied.push_back(next);
      release = std::move(released);
    };
  }, Configure);
  const auto [ref, token] = VerifiedSession("cloudflare", "example.com");
  Response res = Put({{"dns", {{"credential_ref", ref}, {"verification_token", token}, {"test_domain", "example.com"}}},
                      {"notification", {{"sender_name", "Ops"}}}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Body(res)["restart_required"], false);
  EXPECT_EQ(Body(res)["message"], "设置已保存");
  // Two changed sections in one patch still make one call, with the complete configuration and not
  // only the changed parts.
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0], server_->CurrentConfig());
  EXPECT_TRUE(secrets_.stored.contains(kOldDNS)) << "deleted while an operation may still read it";
  // Calling an empty std::function throws, so the test stops here if no release function was
  // handed over.
  ASSERT_TRUE(release);
  // The deletion happens inside this call, so the store can be checked right after it without
  // waiting.
  release();
  EXPECT_FALSE(secrets_.stored.contains(kOldDNS));
  EXPECT_TRUE(secrets_.stored.contains(ref));

  // A change that replaces no DNS credential has nothing to retire.
  ASSERT_EQ(Put({{"notification", {{"sender_name", "Ops 2"}}}}).status, 200);
  ASSERT_EQ(applied.size(), 2u);
  // The hook has overwritten the earlier function with what the second save passed, so an empty
  // one here means that this save asked for no deletion.
  EXPECT_FALSE(release);
}

TEST_F(SettingsEndpointsTest, RefusedDNSChangesKeepEverything) {
  // All rows share this one session. The first refusal already drops its entry, so the second row
  // presents a reference that is gone and checks that it stays gone.
  const auto [ref, token] = VerifiedSession("cloudflare", "example.com");
  const struct {
    std::string name;
    Json dns;
    // False for the last row, because its patch names the SMTP secret and not the tested entry.
    bool tested_entry_dropped;
  } cases[] = {
      {"no test domain", {{"credential_ref", ref}, {"verification_token", token}}, true},
      {"other provider", {{"provider", "aliyun"}, {"credential_ref", ref}, {"verification_token", token},
                          {"test_domain", "example.com"}}, true},
      // Never a way to delete a secret the configuration relies on.
      {"someone else's reference", {{"credential_ref", kOldSMTP}, {"verification_token", "x"}}, false},
  };
  for (const auto& c : cases) {
    Response res = Put({{"dns", c.dns}});
    EXPECT_EQ(res.status, 400) << c.name;
    EXPECT_EQ(Body(res), (Json{{"error", "保存 DNS 设置失败"}})) << c.name;
    EXPECT_EQ(server_->CurrentConfig().dns, (config::DNSConfig{"cloudflare", kOldDNS, "verified"})) << c.name;
    EXPECT_TRUE(secrets_.stored.contains(kOldDNS));
    // The last row names this secret as its DNS credential. A cleanup that deleted whatever
    // reference the patch carries would remove the mail password still in use.
    EXPECT_TRUE(secrets_.stored.contains(kOldSMTP)) << c.name;
    if (c.tested_entry_dropped) {
      EXPECT_FALSE(secrets_.stored.contains(ref)) << c.name;
    }
  }
}

// A save refused after its DNS test was accepted drops the tested secret
// and the session with it: a retry with the same token is refused, and the
// configuration goes on naming a stored secret.
TEST_F(SettingsEndpointsTest, RetryAfterARefusedSaveNeedsANewTest) {
  const auto [ref, token] = VerifiedSession("cloudflare", "example.com");
  const Json dns = {{"credential_ref", ref}, {"verification_token", token}, {"test_domain", "example.com"}};
  // "sometimes" is a string, so the patch is well formed, and the DNS part is acceptable; only the
  // later check of the whole configuration refuses the mode.
  Response refused = Put({{"dns", dns}, {"server", {{"https_mode", "sometimes"}}}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Body(refused), (Json{{"error", "设置内容校验失败"}}));
  EXPECT_FALSE(secrets_.stored.contains(ref));

  // The same DNS part without the bad mode, so that only the used-up session can be the reason for
  // the refusal.
  Response retried = Put({{"dns", dns}});
  EXPECT_EQ(retried.status, 400) << retried.body;
  EXPECT_EQ(Body(retried), (Json{{"error", "保存 DNS 设置失败"}}));
  // The client gets a general message while the precise reason goes to the log.
  EXPECT_TRUE(Logged("DNS 验证令牌无效或已经过期，请重新测试"));
  const config::Config running = server_->CurrentConfig();
  EXPECT_EQ(running.dns, (config::DNSConfig{"cloudflare", kOldDNS, "verified"}));
  // Looks up the reference of the running configuration and not a constant, which tests the rule
  // itself: what is named is stored.
  EXPECT_TRUE(secrets_.stored.contains(running.dns.credential_ref));
}

// No save writes a configuration that names a secret the store lacks.
TEST_F(SettingsEndpointsTest, SavesNeverNameAMissingSecret) {
  secrets_.stored.erase(kOldSMTP);  // lost behind the service's back
  // An empty patch changes nothing, yet the save is refused, so the check covers every reference
  // held and not just those a patch brings.
  Response res = Put(Json::object());
  EXPECT_EQ(res.status, 400) << res.body;
  EXPECT_EQ(Body(res), (Json{{"error", "设置内容校验失败"}}));
  EXPECT_TRUE(Logged("notification.smtp_credential_ref 引用的敏感凭据不存在"));
  // SetUp writes no file, so one found here would come from the refused save.
  EXPECT_FALSE(testsupport::Exists(config_path_));
  // A new password replaces the lost reference, and the save goes through.
  Response healed = Put({{"notification", {{"smtp_password", "fresh"}}}});
  EXPECT_EQ(healed.status, 200) << healed.body;
  // The lost entry cannot be deleted again, but that does not get in the way of the new one; the
  // configuration now names the new reference.
  EXPECT_TRUE(secrets_.stored.contains(server_->CurrentConfig().notification.smtp_credential_ref));
}

TEST_F(SettingsEndpointsTest, TheMetricsTokenGoesIntoTheStoreAndOutAgain) {
  // The first is five characters long and the second contains blanks; both are refused with the
  // same message, and the reference stays empty.
  for (const char* weak : {"short", "has a space in it!"}) {
    Response refused = Put({{"metrics", {{"token", weak}}}});
    EXPECT_EQ(refused.status, 400) << weak;
    EXPECT_EQ(Body(refused), (Json{{"error", "保存指标访问令牌失败"}})) << weak;
  }
  EXPECT_TRUE(server_->CurrentConfig().metrics.token_ref.empty());
  const std::string token = "scrape-4f2a9c61e0b7d385";
  Response stored = Put({{"metrics", {{"token", token}}}});
  ASSERT_EQ(stored.status, 200) << stored.body;
  // The view tells only whether a token is set, and neither its value nor its reference.
  EXPECT_EQ(Body(stored)["settings"]["metrics"], (Json{{"token_configured", true}}));
  const std::string ref = server_->CurrentConfig().metrics.token_ref;
  EXPECT_TRUE(ref.starts_with("secret://metrics/")) << ref;
  EXPECT_EQ(secrets_.stored.at(ref), (secretstore::Values{{"token", token}}));
  // The plain token may appear only in the store, so the answer and the file are both searched for
  // it.
  EXPECT_EQ(stored.body.find(token), std::string::npos);
  EXPECT_EQ(testsupport::ReadAll(config_path_).find(token), std::string::npos);

  // A new token replaces the old one, whose secret goes.
  ASSERT_EQ(Put({{"metrics", {{"token", token + "-next"}}}}).status, 200);
  const std::string next = server_->CurrentConfig().metrics.token_ref;
  // A replacement gets a reference of its own and does not overwrite the old entry, so the old
  // secret remains intact until the new configuration is in place.
  EXPECT_NE(next, ref);
  EXPECT_FALSE(secrets_.stored.contains(ref));
  // An empty token switches scraping from elsewhere off.
  Response removed = Put({{"metrics", {{"token", ""}}}});
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(Body(removed)["settings"]["metrics"], (Json{{"token_configured", false}}));
  EXPECT_TRUE(server_->CurrentConfig().metrics.token_ref.empty());
  // Removing the token clears the reference and also deletes the secret behind it.
  EXPECT_FALSE(secrets_.stored.contains(next));
}

TEST_F(SettingsEndpointsTest, NotificationCredentialsMoveIntoTheStore) {
  Response stored = Put({{"notification", {{"smtp_password", "n3w-pass"}}}});
  ASSERT_EQ(stored.status, 200) << stored.body;
  const std::string ref = server_->CurrentConfig().notification.smtp_credential_ref;
  EXPECT_TRUE(ref.starts_with("secret://notification/"));
  // The patch holds only a password. The user name comes from the configuration, "mailer", and not
  // from the replaced secret, where it was "u".
  EXPECT_EQ(secrets_.stored.at(ref), (secretstore::Values{{"username", "mailer"}, {"password", "n3w-pass"}}));
  EXPECT_FALSE(secrets_.stored.contains(kOldSMTP));
  EXPECT_EQ(stored.body.find("n3w-pass"), std::string::npos);
  EXPECT_EQ(testsupport::ReadAll(config_path_).find("n3w-pass"), std::string::npos);

  // Taken after the first successful save, so each refused patch is compared with a state that has
  // a new SMTP reference in it.
  const auto before = secrets_.stored;
  const config::Config running = server_->CurrentConfig();
  const struct {
    std::string name;
    // A JSON string here stands for a raw body and not for a patch; the "malformed" row uses it.
    Json patch;
    int status;
    std::string error;
  } cases[] = {
      {"password without user name", {{"notification", {{"smtp_username", " "}, {"smtp_password", "x"}}}}, 400,
       "保存通知凭据失败"},
      {"bearer without token",
       {{"notification", {{"http_auth_mode", "bearer"}, {"http_credentials", {{"user", "x"}}}}}}, 400,
       "保存通知凭据失败"},
      // Stored first, then refused by the rules: the new secrets go again.
      {"refused by the rules",
       {{"server", {{"https_mode", "sometimes"}}},
        {"notification", {{"smtp_password", "p2"}, {"http_auth_mode", "bearer"}, {"http_credentials", {{"token", "t"}}}}}},
       400, "设置内容校验失败"},
      {"malformed", "{", 400, "设置请求格式不正确"},
      {"unknown section", {{"database", {{"dsn", "x"}}}}, 400, "设置请求格式不正确"},
      {"unknown key", {{"notification", {{"http_headers", {{"a", "b"}}}}}}, 400, "设置请求格式不正确"},
      {"reference in the patch", {{"notification", {{"smtp_credential_ref", "secret://x"}}}}, 400,
       "设置请求格式不正确"},
      {"wrong type", {{"server", {{"port", "443"}}}}, 400, "设置请求格式不正确"},
      {"section not an object", {{"web", true}}, 400, "设置请求格式不正确"},
  };
  for (const auto& c : cases) {
    // The raw text goes out as it is. Passing it through Put would dump it as a quoted string,
    // which is valid JSON, and the row would no longer test a syntax error.
    Response res = c.patch.is_string() ? Do("PUT", "/api/v1/settings", c.patch.get<std::string>()) : Put(c.patch);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    EXPECT_EQ(Body(res), (Json{{"error", c.error}})) << c.name;
    // Comparing the whole store finds both a new secret left behind and an old one wrongly
    // removed; the row refused by the rules brings two new ones.
    EXPECT_EQ(secrets_.stored, before) << c.name;
    EXPECT_EQ(server_->CurrentConfig(), running) << c.name;
  }
  // The body is 64 KiB and one byte (65536 + 1) and gets a 400 like the malformed patches, not a
  // status of its own for size.
  Response oversized = Do("PUT", "/api/v1/settings", std::string(65537, ' '));
  EXPECT_EQ(oversized.status, 400);
}

TEST_F(SettingsEndpointsTest, UnsavableConfigurationChangesNothing) {
  Start([this](Dependencies& d) {
    d.config_path = tmp_.Join("kelpo.db/kelpo.json");  // below a file: cannot be written
    d.secrets = secretstore::Views::Of(&secrets_);
  }, Configure);
  const auto before = secrets_.stored;
  const config::Config running = server_->CurrentConfig();
  // The new password has to be stored before the configuration can name it, so the store
  // comparison below also shows that it is taken out again when the file cannot be written.
  Response res = Put({{"server", {{"port", 9443}}}, {"notification", {{"smtp_password", "x"}}}});
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(Body(res), (Json{{"error", "保存设置失败"}}));
  EXPECT_EQ(server_->CurrentConfig(), running);
  EXPECT_EQ(secrets_.stored, before);

  // Started without a configuration path. Each save writes the file, so even the empty patch
  // answers 500.
  Start();
  Response no_path = Put(Json::object());
  EXPECT_EQ(no_path.status, 500);
  EXPECT_EQ(Body(no_path), (Json{{"error", "配置文件路径未配置"}}));
}

}  // namespace
}  // namespace kelpo::httpapi
