/*
 * Drives the first-run apply end to end against fakes and checks its answer, the exact order of
 * its side effects and what remains after a failure. The fakes and the dependency callbacks append
 * to one shared event list, so a test can compare the order of steps across collaborators. The
 * certificate files and the configuration are real files in a temporary directory; secrets,
 * firewall and session stay in memory. Table tests reuse one fixture for several runs, so whatever
 * a case changes has to be reset before the next one.
 */
#include "backend/internal/setup/applier.h"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "backend/internal/core/atomic_file.h"
#include "backend/internal/core/fake_env.h"
#include "backend/internal/core/paths.h"
#include "backend/internal/logging/memory_logger.h"
#include "backend/internal/testsupport/testsupport.h"

namespace kelpo::setup {
namespace {

using core::Context;
using core::Status;
using Map = std::map<std::string, std::string>;
using Events = std::vector<std::string>;

// The fixture's store, the request and the fake checker all use this reference; a request naming
// another one fails the session match.
constexpr char kDNSRef[] = "secret://dns/setup-1";

// Accepts exactly one combination of token, provider, reference and domain. Check leaves no event,
// which is why the expected lists begin with "issue" although the session was checked earlier.
class FakeChecker : public VerificationChecker {
 public:
  explicit FakeChecker(Events* events) : events_(events) {}
  Status Check(const std::string& token, const std::string& provider, const std::string& ref,
               const std::string& domain) override {
    // Recorded before matching, so a test can see which domain the applier settled on even when
    // the check refuses it.
    last_domain = domain;
    return Match(token, provider, ref, domain);
  }
  Status Consume(const std::string& token, const std::string& provider, const std::string& ref,
                 const std::string& domain) override {
    events_->push_back("consume session");
    KELPO_RETURN_IF_ERROR(Match(token, provider, ref, domain));
    // Counts matched sessions only, and does so before consume_error is returned: a consume told
    // to fail still raises the count.
    ++consumed;
    return consume_error;
  }
  void Revoke(const std::string& ref) override {
    events_->push_back("revoke session");
    // Grows over all runs of a test, so table tests look at the last element and not at the size.
    revoked.push_back(ref);
  }
  Status Match(const std::string& token, const std::string& provider, const std::string& ref,
               const std::string& domain) const {
    if (token != "token-1" || provider != "cloudflare" || ref != kDNSRef || domain != "panel.example.com") {
      return Status::Error("DNS 验证结果与当前配置不匹配，请重新测试", core::ErrorKind::kConflict);
    }
    return Status();
  }
  std::string last_domain;
  int consumed = 0;
  std::vector<std::string> revoked;
  Status consume_error;

 private:
  Events* events_;
};

// One map stands behind all three store interfaces, so a secret that was put is visible to Has and
// can be removed by Delete, as in a single real store.
class FakeSecrets : public secretstore::Putter, public secretstore::Deleter, public secretstore::Checker {
 public:
  core::Result<bool> Has(const Context&, const std::string& ref) override { return entries.contains(ref); }
  explicit FakeSecrets(Events* events) : events_(events) {}
  Status Put(const Context&, const std::string& ref, const secretstore::Values& values) override {
    // Logged before the failure is decided, so a failed put still shows up in the expected event
    // lists.
    events_->push_back("put " + Kind(ref));
    if (!put_error.ok() && ref.find(fail_put_kind) != std::string::npos) return put_error;
    entries[ref] = values;
    return Status();
  }
  Status Delete(const Context& ctx, const std::string& ref) override {
    events_->push_back("delete " + Kind(ref));
    // Refuses work under a finished context. The cancellation test depends on this: an undo step
    // run with the request's own context would leave its secrets behind.
    if (ctx.Done()) return ctx.Err();
    if (!delete_error.ok()) return delete_error;
    // Deleting an unknown reference is an error here, so a rollback that also covers references
    // never stored gets kNotFound and has to tell it apart from a real failure.
    if (entries.erase(ref) == 0) return Status::Error("敏感信息引用不存在：" + ref, core::ErrorKind::kNotFound);
    return Status();
  }
  // "dns" or "notification" (all new notification references look alike).
  static std::string Kind(const std::string& ref) {
    return ref.rfind("secret://dns/", 0) == 0 ? "dns" : "notification";
  }
  std::map<std::string, secretstore::Values> entries;
  Status put_error;
  std::string fail_put_kind = "secret://";
  Status delete_error;

 private:
  Events* events_;
};

// Pretends to open the port and lets a test choose the outcome. Both calls expect a context with a
// deadline, so the applier has to bound each firewall step in time.
class FakeFirewall : public firewall::Manager {
 public:
  explicit FakeFirewall(Events* events) : events_(events) {}
  core::Result<firewall::Result> OpenTCP(const Context& ctx, int port) override {
    events_->push_back("open firewall");
    EXPECT_TRUE(ctx.Deadline().has_value());
    // Runs before the result is chosen, which lets a test change the outside state, such as
    // cancelling the request, in the middle of the step.
    if (on_open) on_open();
    if (!open_error.ok()) return open_error;
    // With created false the port counts as already open and the rule name stays empty, so there
    // is nothing to undo. With created true, port 8443 gives the rule "Kelpo Web TCP 8443".
    return firewall::Result{"ufw", created ? "Kelpo Web TCP " + std::to_string(port) : "", port, created,
                            created ? "已创建本机防火墙规则" : "本机防火墙已放行端口"};
  }
  Status Rollback(const Context& ctx, const firewall::Result& r) override {
    events_->push_back("rollback firewall " + r.rule_name);
    EXPECT_TRUE(ctx.Deadline().has_value());
    return rollback_error;
  }
  bool created = true;
  std::function<void()> on_open;
  Status open_error;
  Status rollback_error;

 private:
  Events* events_;
};

// Members are public because the table cases are plain functions that reach the fixture through an
// ApplierTest&. A TEST_F body belongs to a derived class, which C++ does not let touch protected
// members through a base reference.
class ApplierTest : public ::testing::Test {
 public:
  ApplierTest() {
    running_ = config::Default(dir_.path());
    // Cleared so that no SMTP reference can come from the running configuration; a request without
    // a password then has no credential at all.
    running_.notification.smtp_credential_ref = "";
    // Stands for the credential stored by an earlier successful online test, which the apply
    // either keeps on success or deletes on refusal.
    secrets_.entries[kDNSRef] = {{"api_token", "dns-secret-value"}};
    config_path_ = dir_.Join("config/kelpo.json");
  }

  // Builds a fresh set on each call, so a test can null out one dependency without touching the
  // others. The pointers and the captured this refer to the fixture, so the result must not
  // outlive it.
  ApplierDeps Deps() {
    ApplierDeps d;
    d.verification = &checker_;
    d.secret_putter = &secrets_;
    d.secret_deleter = &secrets_;
    d.secret_checker = &secrets_;
    d.issue_certificate = [this](const Context& ctx, const certservice::SetupCertificateRequest& req)
        -> core::Result<certificate::SavedResource> {
      events_.push_back("issue");
      issued_request_ = req;
      EXPECT_TRUE(ctx.Deadline().has_value());
      if (!issue_error_.ok()) return issue_error_;
      certificate::SavedResource saved;
      saved.domain = req.domains.at(0);
      saved.SetDirectory(dir_.Join("ssl/" + saved.domain));
      // The directory and files are really created because the applier checks the certificate
      // files after issuing; write_key_ false leaves the key out to make that check fail.
      EXPECT_TRUE(core::MakeDirs(saved.directory, 0700).ok());
      testsupport::WriteAll(saved.fullchain_path, "chain");
      if (write_key_) testsupport::WriteAll(saved.private_key_path, "key");
      return saved;
    };
    d.rollback_certificate = [this](const Context& ctx, const certificate::SavedResource&) {
      events_.push_back("rollback certificate");
      // The rollback must receive a live context even when the request was cancelled. Nothing is
      // removed from disk here; only the call and its position in the order are checked.
      EXPECT_FALSE(ctx.Done());
      return cert_rollback_error_;
    };
    d.firewall = &firewall_;
    d.config_path = config_path_;
    d.save_config = [this](const config::Config& cfg, const std::string& path) {
      events_.push_back("save");
      // Returns before touching the disk, so a simulated save failure leaves any earlier
      // configuration file as it was. Without an error the real Save runs and the file can be
      // loaded back.
      if (!save_error_.ok()) return save_error_;
      return cfg.Save(path);
    };
    d.logger = &logger_;
    d.env = &env_;
    return d;
  }

  // A request that succeeds as it stands, with both notification channels on; tests then break one
  // thing at a time. The spaces around " mailer " and " token " are deliberate, since the stored
  // values are expected trimmed. dns_test_domain is left unset, so the hostname takes its place.
  static Request FullRequest() {
    Request r;
    r.admin_username = "opsadmin";
    r.admin_email = "admin@example.com";
    r.admin_password = "Passw0rd12";
    r.server_port = 8443;
    r.dns_provider = "cloudflare";
    r.dns_credential_ref = kDNSRef;
    r.dns_verification_token = "token-1";
    r.web_hostname = "panel.example.com";
    r.email_smtp_enabled = true;
    r.email_smtp_host = "smtp.example.com";
    r.email_smtp_username = " mailer ";
    r.email_smtp_password = "smtp-secret-pw";
    r.email_http_enabled = true;
    r.email_endpoint = "https://mail.example.com";
    r.email_http_auth_mode = "bearer";
    r.email_http_credentials = {{" token ", "http-secret-token"}};
    return r;
  }

  ApplyOutcome Run(const Request& r) { return Applier(Deps()).Apply(Context::Background(), running_, r); }
  ApplyOutcome Run(const Request& r, ApplierDeps deps) {
    return Applier(std::move(deps)).Apply(Context::Background(), running_, r);
  }

  // A success here is recorded as a test failure and answered with an empty refusal, so the
  // caller's remaining expectations still run and std::get does not throw.
  static ApplyRefusal Refusal(const ApplyOutcome& o) {
    EXPECT_TRUE(std::holds_alternative<ApplyRefusal>(o));
    return std::holds_alternative<ApplyRefusal>(o) ? std::get<ApplyRefusal>(o) : ApplyRefusal{};
  }
  bool DNSCredentialKept() const { return secrets_.entries.count(kDNSRef) == 1; }
  // Counts everything except the DNS credential: the initial store gives 1 - 1 = 0, a full success
  // 3 - 1 = 2.
  size_t NotificationSecrets() const { return secrets_.entries.size() - (DNSCredentialKept() ? 1 : 0); }

  testsupport::TempDir dir_;
  std::string config_path_;
  core::FakeEnv env_;
  // Declared ahead of the fakes that hold its address, so it is destroyed after them.
  Events events_;
  FakeChecker checker_{&events_};
  FakeSecrets secrets_{&events_};
  FakeFirewall firewall_{&events_};
  logging::MemoryLogger logger_;
  config::Config running_;
  certservice::SetupCertificateRequest issued_request_;
  Status issue_error_;
  bool write_key_ = true;
  Status cert_rollback_error_;
  Status save_error_;
};

TEST_F(ApplierTest, SuccessSavesTheConfigurationWithSecretsOnlyInTheStore) {
  const ApplyOutcome out = Run(FullRequest());
  // The streamed text is evaluated only when the assertion fails; on success Refusal would itself
  // report a failure.
  ASSERT_TRUE(std::holds_alternative<ApplySuccess>(out)) << Refusal(out).message << " / " << Refusal(out).cause.message();
  const ApplySuccess& ok = std::get<ApplySuccess>(out);

  // The session is consumed last, after the save, so any earlier failure still finds it open and
  // can revoke it. Both channels appear as "put notification", since the log does not tell them
  // apart.
  EXPECT_EQ(events_, (Events{"issue", "put notification", "put notification", "open firewall", "save",
                             "consume session"}));
  EXPECT_EQ(checker_.consumed, 1);
  EXPECT_TRUE(DNSCredentialKept());
  EXPECT_EQ(issued_request_.domains, (std::vector<std::string>{"panel.example.com"}));
  EXPECT_EQ(issued_request_.certificate_type, "single");
  EXPECT_EQ(issued_request_.credential_ref, kDNSRef);
  EXPECT_EQ(issued_request_.account_email, "admin@example.com");
  EXPECT_EQ(issued_request_.environment, "staging");

  core::Result<config::Config> saved = config::Load(config_path_);
  ASSERT_TRUE(saved.ok()) << saved.status().message();
  EXPECT_EQ(*saved, ok.config);
  EXPECT_TRUE(saved->setup_ready);
  EXPECT_EQ(saved->server.tls_cert, dir_.Join("ssl/panel.example.com/fullchain.pem"));
  EXPECT_EQ(saved->server.tls_key, dir_.Join("ssl/panel.example.com/key.pem"));
  // Searches the raw file and not single fields, so a secret leaking into any part of the
  // configuration is caught.
  const std::string text = *core::ReadFile(config_path_);
  for (const char* secret : {"smtp-secret-pw", "http-secret-token", "dns-secret-value", "Passw0rd12"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }

  const std::string smtp_ref = saved->notification.smtp_credential_ref;
  const std::string http_ref = saved->notification.http_credential_ref;
  EXPECT_EQ(smtp_ref.rfind("secret://notification/", 0), 0u);
  // The prefix has 22 characters and the generated part 24, so a new reference is 46 long.
  EXPECT_EQ(smtp_ref.size(), std::string("secret://notification/").size() + 24);
  // With equal references the second put would overwrite the first channel's secret.
  EXPECT_NE(smtp_ref, http_ref);
  EXPECT_EQ(secrets_.entries[smtp_ref], (Map{{"username", "mailer"}, {"password", "smtp-secret-pw"}}));
  EXPECT_EQ(secrets_.entries[http_ref], (Map{{"token", "http-secret-token"}}));

  EXPECT_EQ(ok.message,
            "初始化配置已保存，DNS API 已完成在线验证且凭据已加密保存。已创建本机防火墙规则。请确认云安全组已放行主服务端口 "
            "8443；Kelpo-admin 默认关闭，启动后通过 https://panel.example.com/reset 使用临时重置入口。管理后台证书申请成功。");
  EXPECT_EQ(ok.status["server_port"], 8443);
  EXPECT_EQ(ok.status["reset_url"], "https://panel.example.com/reset");
  EXPECT_EQ(ok.status["web_enabled"], true);
  EXPECT_EQ(ok.status["https_mode"], "direct");
  EXPECT_EQ(ok.status["firewall"]["rule_name"], "Kelpo Web TCP 8443");
  EXPECT_EQ(ok.status["firewall"]["created"], true);
  EXPECT_EQ(ok.Answer()["initialized"], true);
}

// A blank test domain counts as unset. By the time the session is consumed the configuration is on
// disk, so a failure there must not turn the answer into a refusal.
TEST_F(ApplierTest, TestDomainFallsBackToTheHostnameAndAConsumeFailureIsOnlyLogged) {
  Request r = FullRequest();
  r.dns_test_domain = "  ";
  checker_.consume_error = Status::Error("gone");
  ApplierDeps deps = Deps();
  // The firewall manager is optional: without one the apply still succeeds, reports the backend
  // "none" and says that the rule was skipped.
  deps.firewall = nullptr;
  const ApplyOutcome out = Run(r, std::move(deps));
  ASSERT_TRUE(std::holds_alternative<ApplySuccess>(out)) << Refusal(out).message;
  EXPECT_EQ(checker_.last_domain, "panel.example.com");
  EXPECT_TRUE(logger_.Has(logging::Level::kWarn, "初始化配置已保存，但清理 DNS 验证令牌失败"));
  const ApplySuccess& ok = std::get<ApplySuccess>(out);
  EXPECT_EQ(ok.firewall.backend, "none");
  EXPECT_FALSE(ok.status["firewall"].contains("rule_name"));
  EXPECT_NE(ok.message.find("未配置防火墙管理器，已跳过本机规则创建。"), std::string::npos);
}

TEST_F(ApplierTest, SessionMismatchChangesNothing) {
  // The unary plus turns each lambda into a function pointer; without it the three would have
  // different types and the braced list could not be looped over.
  for (auto edit : {+[](Request& r) { r.dns_verification_token = "other"; },
                    +[](Request& r) { r.dns_test_domain = "other.example.com"; },
                    +[](Request& r) { r.dns_provider = "dnspod"; }}) {
    Request r = FullRequest();
    edit(r);
    const ApplyRefusal refusal = Refusal(Run(r));
    EXPECT_EQ(refusal.kind, RefusalKind::kInvalidRequest);
    EXPECT_EQ(refusal.message, "DNS 验证状态无效，请重新完成在线测试");
    EXPECT_FALSE(refusal.cause.ok());
  }
  // Checked after all three runs: a request that does not match the session causes no delete
  // either, so it cannot remove a credential by merely naming it.
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(DNSCredentialKept());
}

// Refusals before any certificate exists: the tested DNS credential is
// deleted, the new references never hold a secret.
TEST_F(ApplierTest, EarlyRefusalsDeleteTheDNSCredential) {
  using enum RefusalKind;
  struct Case {
    const char* name;
    // Takes the request and the dependencies, so a case can break either one. A plain function
    // pointer is enough as long as the lambdas capture nothing.
    void (*edit)(Request&, ApplierDeps&);
    RefusalKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"no verification", [](Request&, ApplierDeps& d) { d.verification = nullptr; }, kUnavailable, "DNS 在线验证服务尚未初始化"},
      {"smtp password without user", [](Request& r, ApplierDeps&) { r.email_smtp_username = " "; }, kInvalidRequest,
       "填写 SMTP 密码前必须配置 SMTP 用户名"},
      {"smtp without store", [](Request&, ApplierDeps& d) { d.secret_putter = nullptr; }, kUnavailable,
       "SMTP 通知敏感凭据存储尚未初始化"},
      {"smtp without any credential", [](Request& r, ApplierDeps&) { r.email_smtp_password = " "; }, kInvalidRequest,
       "启用 SMTP 通知后必须填写 SMTP 密码或使用已有凭据"},
      {"http without credentials", [](Request& r, ApplierDeps&) {
         r.email_http_auth_mode = "";
         r.email_http_credentials.clear();
       }, kInvalidRequest, "启用 HTTP 通知认证后必须填写明文凭据或已有凭据引用"},
      {"http credentials unfit", [](Request& r, ApplierDeps&) { r.email_http_auth_mode = "session"; }, kInvalidRequest,
       "会话认证凭据必须包含账号和密码"},
      {"http without store", [](Request& r, ApplierDeps& d) {
         // SMTP is switched off so the HTTP check is reached; with both channels on, a missing
         // store is already refused with the SMTP message, as the earlier case shows.
         r.email_smtp_enabled = false;
         d.secret_putter = nullptr;
       }, kUnavailable, "HTTP 通知敏感凭据存储尚未初始化"},
      {"apply rule", [](Request& r, ApplierDeps&) { r.admin_email = "Ops <admin@example.com>"; }, kInvalidRequest,
       "超级管理员绑定邮箱格式无效"},
      {"no config path", [](Request&, ApplierDeps& d) { d.config_path = " "; }, kInternal,
       "服务未配置配置文件路径，无法保存初始化结果"},
      {"public ip", [](Request& r, ApplierDeps&) {
         // The hostname has to go, or the request would be refused for naming both addresses. That
         // also removes the fallback for the test domain, so it is set explicitly to keep the
         // session matching.
         r.web_hostname = "";
         r.web_public_ip = "203.0.113.7";
         r.dns_test_domain = "panel.example.com";
       }, kInvalidRequest, "公网 IP 暂不支持通过 DNS-01 自动申请管理后台证书，请先配置域名或上传自有证书"},
      {"both addresses", [](Request& r, ApplierDeps&) { r.web_public_ip = "203.0.113.7"; }, kInvalidRequest,
       "管理页面不能同时配置域名和公网 IP"},
      {"no issuer", [](Request&, ApplierDeps& d) { d.issue_certificate = nullptr; }, kUnavailable, "初始化证书申请服务尚未配置"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    // The previous case normally deleted the credential, so it is put back before each run.
    secrets_.entries = {{kDNSRef, {{"api_token", "dns-secret-value"}}}};
    Request r = FullRequest();
    ApplierDeps deps = Deps();
    c.edit(r, deps);
    const ApplyRefusal refusal = Refusal(Run(r, std::move(deps)));
    EXPECT_EQ(refusal.kind, c.kind);
    EXPECT_EQ(refusal.message, c.message);
    EXPECT_TRUE(std::find(events_.begin(), events_.end(), "issue") == events_.end());
    // Without the session check nothing is known about the credential, so it stays.
    const bool checked = std::string(c.name) != "no verification";
    EXPECT_EQ(DNSCredentialKept(), !checked);
    EXPECT_EQ(NotificationSecrets(), 0u);
    EXPECT_FALSE(testsupport::Exists(config_path_));
  }
  EXPECT_FALSE(logger_.Has(logging::Level::kError, "初始化敏感凭据回滚失败")) << "unstored references are no failure";
}

// Each failure undoes only what was done before it: secrets first, then the certificate, then the
// session, and the DNS credential last. Every new notification reference is deleted whether or not
// its put took place, while a reference the request brought along is left alone. When issuing
// itself fails there is no certificate to roll back.
TEST_F(ApplierTest, FailuresAfterIssuingRollBackInOrder) {
  using enum RefusalKind;
  struct Case {
    const char* name;
    void (*edit)(ApplierTest&, Request&);
    RefusalKind kind;
    std::string message;
    Events events;
  };
  const Case cases[] = {
      {"issue fails", [](ApplierTest& t, Request&) { t.issue_error_ = Status::Error("acme down"); }, kCertificateFailed,
       "申请管理后台证书失败，初始化尚未完成",
       {"issue", "delete notification", "delete notification", "revoke session", "delete dns"}},
      {"key file missing", [](ApplierTest& t, Request&) { t.write_key_ = false; }, kInternal,
       "管理后台证书文件校验失败：初始化尚未完成",
       {"issue", "delete notification", "delete notification", "rollback certificate", "revoke session",
        "delete dns"}},
      {"http put fails", [](ApplierTest& t, Request&) { t.secrets_.put_error = Status::Error("disk full"); }, kInternal,
       "保存 HTTP 通知凭据失败，初始化尚未完成",
       {"issue", "put notification", "delete notification", "delete notification", "rollback certificate",
        "revoke session", "delete dns"}},
      {"smtp put fails", [](ApplierTest& t, Request& r) {
         // HTTP secrets are stored before SMTP ones, so HTTP is turned off to let the SMTP put be
         // the one that fails. Only one new reference exists then, hence a single delete.
         r.email_http_enabled = false;
         r.email_http_auth_mode = "none";
         t.secrets_.put_error = Status::Error("disk full");
       }, kInternal, "保存 SMTP 通知凭据失败，初始化尚未完成",
       {"issue", "put notification", "delete notification", "rollback certificate", "revoke session",
        "delete dns"}},
      // An existing reference that names nothing: never saved into the configuration.
      {"named secret missing", [](ApplierTest&, Request& r) {
         // With the plaintext credentials cleared, the given reference is used as it is. Only the
         // SMTP secret is new, which explains one put and one delete.
         r.email_http_credentials.clear();
         r.email_http_credential_ref = "secret://notification/gone";
       }, kInvalidRequest, "初始化配置引用的敏感凭据不存在：初始化尚未完成",
       {"issue", "put notification", "delete notification", "rollback certificate", "revoke session",
        "delete dns"}},
      {"firewall fails", [](ApplierTest& t, Request&) { t.firewall_.open_error = Status::Error("need root"); }, kInternal,
       "自动配置本机防火墙失败，请使用管理员权限重新运行初始化程序",
       {"issue", "put notification", "put notification", "open firewall", "delete notification",
        "delete notification", "rollback certificate", "revoke session", "delete dns"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApplierTest& t = *this;
    // Edits stay in the fixture from case to case, so each field they touch is restored here. A
    // case that changes a further field needs its reset added.
    t.events_.clear();
    t.secrets_.entries = {{kDNSRef, {{"api_token", "dns-secret-value"}}}};
    t.secrets_.put_error = Status();
    t.issue_error_ = Status();
    t.write_key_ = true;
    t.firewall_.open_error = Status();
    t.running_ = config::Default(dir_.path());
    ASSERT_TRUE(core::MakeDirs(core::DirName(config_path_), 0700).ok());
    // The text is no valid configuration, so any write to the path, even of an unchanged
    // configuration, would show in the comparison below.
    testsupport::WriteAll(config_path_, "previous configuration");
    Request r = FullRequest();
    c.edit(t, r);
    const ApplyRefusal refusal = Refusal(Run(r));
    EXPECT_EQ(refusal.kind, c.kind);
    EXPECT_EQ(refusal.message, c.message);
    EXPECT_FALSE(refusal.cause.ok());
    EXPECT_EQ(events_, c.events);
    EXPECT_TRUE(secrets_.entries.empty());
    EXPECT_EQ(testsupport::ReadAll(config_path_), "previous configuration");
    // Never reset between cases, so it also shows that none of the earlier ones consumed the
    // session.
    EXPECT_EQ(checker_.consumed, 0);
    EXPECT_EQ(checker_.revoked.back(), kDNSRef) << "the session outlived its secret";
  }
}

// The answer keeps naming the original failure; the failed certificate rollback appears only in
// the log. A failed save differs, as its answer mentions the undo that went wrong.
TEST_F(ApplierTest, CertificateRollbackFailureIsLogged) {
  secrets_.put_error = Status::Error("disk full");
  cert_rollback_error_ = Status::Error("busy");
  const ApplyRefusal refusal = Refusal(Run(FullRequest()));
  EXPECT_EQ(refusal.message, "保存 HTTP 通知凭据失败，初始化尚未完成");
  EXPECT_TRUE(logger_.Has(logging::Level::kError, "保存 HTTP 通知凭据失败，且证书回滚失败"));
}

// After a failed save the undo runs in reverse order of the steps: firewall, certificate, then
// secrets. The answer names one failed undo at most, and the firewall wins when both fail, but the
// log records both.
TEST_F(ApplierTest, SaveFailureUndoesFirewallCertificateAndSecrets) {
  struct Case {
    const char* name;
    // False means the port was already open. The applier must then not roll back the firewall, as
    // the rule is not its own.
    bool rule_created;
    bool firewall_undo_fails;
    bool certificate_undo_fails;
    std::string message;
  };
  const Case cases[] = {
      {"all undone", true, false, false, "保存初始化配置失败"},
      {"rule not ours", false, false, false, "保存初始化配置失败"},
      {"firewall undo fails", true, true, false,
       "保存初始化配置失败，且自动创建的防火墙规则回滚失败，请手动检查本机防火墙"},
      {"certificate undo fails", true, false, true,
       "保存初始化配置失败，且管理后台证书回滚失败，请手动检查证书目录"},
      {"both undos fail", true, true, true, "保存初始化配置失败，且自动创建的防火墙规则回滚失败，请手动检查本机防火墙"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    // The log checks below also expect entries to be absent, so those of earlier cases must go.
    logger_.Clear();
    secrets_.entries = {{kDNSRef, {{"api_token", "dns-secret-value"}}}};
    firewall_.created = c.rule_created;
    firewall_.rollback_error = c.firewall_undo_fails ? Status::Error("rule locked") : Status();
    cert_rollback_error_ = c.certificate_undo_fails ? Status::Error("busy") : Status();
    save_error_ = Status::Error("read-only file system");

    const ApplyRefusal refusal = Refusal(Run(FullRequest()));
    EXPECT_EQ(refusal.kind, RefusalKind::kInternal);
    EXPECT_EQ(refusal.message, c.message);
    EXPECT_EQ(refusal.cause.message(), "read-only file system");
    // Builds the expected order: five steps up to the save, the firewall undo if a rule was
    // created, then five more undo steps. That makes 11 events with a new rule and 10 without.
    Events want{"issue", "put notification", "put notification", "open firewall", "save"};
    if (c.rule_created) want.push_back("rollback firewall Kelpo Web TCP 8443");
    for (const char* e :
         {"rollback certificate", "delete notification", "delete notification", "revoke session", "delete dns"}) {
      want.push_back(e);
    }
    EXPECT_EQ(events_, want);
    EXPECT_TRUE(secrets_.entries.empty());
    // Comparing with the flag checks both directions: the entry must be there when the undo fails
    // and missing when it works.
    EXPECT_EQ(logger_.Has(logging::Level::kError, "保存初始化配置失败，且回滚本机防火墙规则失败"), c.firewall_undo_fails);
    EXPECT_EQ(logger_.Has(logging::Level::kError, "保存初始化配置失败，且初始化证书回滚失败"), c.certificate_undo_fails);
    if (auto entry = logger_.Find("保存初始化配置失败，且回滚本机防火墙规则失败")) {
      ASSERT_NE(entry->Attr("rule"), nullptr);
      EXPECT_EQ(*entry->Attr("rule"), "Kelpo Web TCP 8443");
    }
  }
}

TEST_F(ApplierTest, CleanupRunsEvenWhenTheRequestWasCancelled) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The operator cancels while the firewall step runs; the undo steps still reach the store.
  firewall_.on_open = cancel;
  firewall_.open_error = core::CanceledError();
  // Calls the applier directly because Run passes a background context, which this test could not
  // cancel.
  const ApplyOutcome out = Applier(Deps()).Apply(ctx, running_, FullRequest());
  EXPECT_EQ(Refusal(out).message, "自动配置本机防火墙失败，请使用管理员权限重新运行初始化程序");
  // Confirms that the cancellation really took place; otherwise the empty store would say nothing
  // about cleanup after a cancelled request.
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(secrets_.entries.empty()) << "secrets deleted under a detached context";
  EXPECT_FALSE(logger_.Has(logging::Level::kError, "初始化敏感凭据回滚失败"));
  EXPECT_FALSE(logger_.Has(logging::Level::kWarn, "初始化失败后清理 DNS 凭换失败"));
}

// The store refuses each delete, so the undo cannot finish. The log must name the references left
// behind and the reason, but not the secret values; the answer still reports the firewall failure.
TEST_F(ApplierTest, FailedUndoOfSecretsIsLoggedWithoutSecrets) {
  firewall_.open_error = Status::Error("need root");
  secrets_.delete_error = Status::Error("store locked");
  const ApplyRefusal refusal = Refusal(Run(FullRequest()));
  EXPECT_EQ(refusal.message, "自动配置本机防火墙失败，请使用管理员权限重新运行初始化程序");
  const auto entry = logger_.Find("初始化敏感凭据回滚失败");
  ASSERT_TRUE(entry.has_value());
  const std::string text = entry->Attr("error")->get<std::string>();
  EXPECT_NE(text.find("回滚敏感凭据 secret://notification/"), std::string::npos) << text;
  EXPECT_NE(text.find("失败：store locked"), std::string::npos) << text;
  EXPECT_EQ(text.find("http-secret-token"), std::string::npos);
  // The DNS credential is cleaned up separately from the notification references, and its failure
  // gets a warning of its own.
  EXPECT_TRUE(logger_.Has(logging::Level::kWarn, "初始化失败后清理 DNS 凭换失败"));
}

}  // namespace
}  // namespace kelpo::setup
