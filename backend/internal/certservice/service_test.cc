/*
 * Exercises the certificate service against fake collaborators and a file store in a temporary
 * directory. A harness holds the settings and the fakes; a test adjusts them first and then builds
 * the service, which keeps pointers to the fakes, so the harness must outlive it. An order passes
 * through the credential lookup, the provider factory and the account fake to an issuer whose
 * answer the test scripts, and the fakes record what reached them. The tests compare those
 * records, the domain's state writes and the error text, matched by its start alone where the rest
 * varies.
 */
#include "backend/internal/certservice/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "backend/internal/certificate/testcerts.h"
#include "backend/internal/certservice/test_fakes.h"
#include "backend/internal/core/timefmt.h"
#include "backend/internal/testsupport/testsupport.h"

namespace kelpo::certservice {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::FakeDomains;
using Write = FakeDomains::Write;

const core::Context kCtx = core::Context::Background();
constexpr char kID[] = "0b6f0a43-5d7e-4a59-9c1e-6f2d8b7a0001";
// The expiry a domain starts with. The "issuing" and "failed" writes must repeat it, so an attempt
// that fails leaves the recorded expiry alone; the "valid" write carries the new certificate's.
const core::TimePoint kOldExpiry = *core::ParseRFC3339("2026-01-05T00:00:00Z");

domain::Domain MakeDomain(const std::string& name, const std::string& type = "single",
                          std::vector<std::string> sans = {}) {
  domain::Domain d;
  d.id = kID;
  d.name = name;
  d.certificate_type = type;
  d.sans = std::move(sans);
  d.auto_renew = true;
  // The chains of MakeResource end at a test CA that the system roots do not hold. Staging lets
  // them pass; the same order on a production domain fails the local check.
  d.acme_environment = "staging";
  d.status = "valid";
  d.expires_at = kOldExpiry;
  return d;
}

// A leaf for `dns` under a fresh test CA, with the intermediate as issuer part.
certificate::Resource MakeResource(const std::vector<std::string>& dns) {
  const auto chain = certificate::testcerts::MakeChain(dns);
  // Leaf and intermediate are the two certificates that the staging validation below counts as
  // chain_length 2.
  return certificate::Resource{dns, chain.leaf.cert_pem, chain.intermediate.cert_pem, chain.leaf.key_pem};
}

// Finds credentials by their exact reference, so the service must trim before it asks: the setup
// test passes a reference with spaces around it. A test makes a reference dangle by clearing the
// map or by naming a key that is not in it.
class MapCredentials : public CredentialReader {
 public:
  std::map<std::string, secretstore::Values> entries;
  core::Result<secretstore::Values> Get(const core::Context& ctx, const std::string& reference) override {
    KELPO_RETURN_IF_ERROR(ctx.Err());
    const auto it = entries.find(reference);
    if (it == entries.end()) return core::NotFoundError("敏感凭据不存在");
    return it->second;
  }
};

// Does nothing and reports success. The scripted issuers do not call it; it gives the factory a
// provider that is not null.
class SilentProvider : public acme::ChallengeProvider {
 public:
  core::Status Present(const core::Context&, const std::string&, const std::string&, const std::string&) override {
    return core::Status::OK();
  }
  core::Status CleanUp(const core::Context&, const std::string&, const std::string&, const std::string&) override {
    return core::Status::OK();
  }
};

class FakeProviders : public ProviderFactory {
 public:
  core::Status fail;
  std::vector<std::pair<std::string, secretstore::Values>> calls;
  core::Result<std::unique_ptr<acme::ChallengeProvider>> Create(const std::string& provider_id,
                                                                const secretstore::Values& credentials) override {
    // Recorded before the failure is returned, so a refused creation still shows up in calls.
    calls.emplace_back(provider_id, credentials);
    if (!fail.ok()) return fail;
    return std::unique_ptr<acme::ChallengeProvider>(std::make_unique<SilentProvider>());
  }
};

// Hands out accounts without a registration and notes each load and save. Both calls return the
// context's error before they record anything, so a save is counted only if it came with a context
// that was still live.
class FakeAccounts : public AccountManager {
 public:
  // A copy of the facts at the time of the save. The account itself belongs to the service and may
  // be gone when the test looks.
  struct Saved {
    std::string environment;
    bool registered = false;
  };
  core::Status fail_load, fail_save;
  std::vector<std::pair<std::string, std::string>> loads;  // environment, e-mail
  std::vector<Saved> saves;

  core::Result<acme::AccountUser> LoadOrCreate(const core::Context& ctx, const std::string& environment,
                                               const std::string& email) override {
    KELPO_RETURN_IF_ERROR(ctx.Err());
    loads.emplace_back(environment, email);
    if (!fail_load.ok()) return fail_load;
    // The registration is left unset, so a later save counts as registered only if the order
    // filled it in.
    return acme::AccountUser{email, nullptr, std::nullopt};
  }
  core::Status Save(const core::Context& ctx, const std::string& environment, const acme::AccountUser* user) override {
    KELPO_RETURN_IF_ERROR(ctx.Err());
    // Noted even when fail_save is set; that is why the cases with a failing save still expect one
    // entry.
    saves.push_back({environment, user->registration.has_value()});
    return fail_save;
  }
};

// An issuer factory whose issuers run `obtain`; every request is recorded.
class ScriptedIssuers {
 public:
  using ObtainFn = std::function<core::Result<certificate::Resource>(const acme::ObtainRequest&, acme::AccountUser*)>;
  // Looked up through the owner at each order, so a test can replace it after the service was
  // built.
  ObtainFn obtain;
  std::vector<acme::ObtainRequest> requests;
  std::vector<std::string> environments;  // as given to the factory

  // The returned factory keeps a pointer to this object, which must therefore stay in place for as
  // long as a service uses the factory.
  acme::IssuerFactory Factory() {
    return [this](acme::AccountUser* user, acme::ChallengeProvider* provider, const std::string& environment) {
      EXPECT_NE(provider, nullptr);
      environments.push_back(environment);
      return std::unique_ptr<acme::Issuer>(std::make_unique<Scripted>(this, user));
    };
  }

 private:
  // Passes the account given to the factory on to the script, so a script can set the registration
  // that the service stores afterwards. Both pointers are borrowed.
  class Scripted : public acme::Issuer {
   public:
    Scripted(ScriptedIssuers* owner, acme::AccountUser* user) : owner_(owner), user_(user) {}
    core::Result<certificate::Resource> Obtain(const core::Context&, const acme::ObtainRequest& request) override {
      // Recorded before the script runs, so orders that fail are counted too.
      owner_->requests.push_back(request);
      return owner_->obtain(request, user_);
    }
    ScriptedIssuers* owner_;
    acme::AccountUser* user_;
  };
};

// A certificate for exactly the requested names, after "registering" the account.
core::Result<certificate::Resource> IssueRequested(const acme::ObtainRequest& request, acme::AccountUser* user) {
  user->registration = acme::Registration{"https://ca.example/acct/1"};
  return MakeResource(request.domains);
}

// The service's collaborators and settings; tests change them before Make.
struct Harness {
  // The defaults describe a finished setup in which Issue succeeds: a verified provider, a
  // reference the credential map holds and an account e-mail. A failure case then has to break
  // only the part it is about.
  Harness() {
    cfg_.dns = {"cloudflare", "secret://dns/cloudflare", "verified"};
    cfg_.acme.account_email = "ops@example.com";
    credentials_.entries["secret://dns/cloudflare"] = {{"api_token", "token-value"}};
    domain_ = MakeDomain("a.example.com");
    issuers_.obtain = IssueRequested;
  }

  // Call this after the settings are changed: the configuration and the preferred chain are copied
  // into the service, so later edits do not reach it. The fakes go in by pointer and can still be
  // changed. No clock is passed, so validity is judged by the system clock.
  Service Make() {
    domains_.Put(domain_);
    return Service(cfg_, ServiceDeps{&domains_, &credentials_, &providers_, &accounts_,
                                     certificate::FileStore{store_root_, tmp_.Join("backups")}, issuers_.Factory(),
                                     preferred_chain_});
  }

  // Must stay ahead of store_root_, whose initialiser calls Join on it; members are initialised in
  // the order they are declared.
  testsupport::TempDir tmp_;
  config::Config cfg_;
  domain::Domain domain_;
  FakeDomains domains_;
  MapCredentials credentials_;
  FakeProviders providers_;
  FakeAccounts accounts_;
  ScriptedIssuers issuers_;
  std::string store_root_ = tmp_.Join("certs");
  std::string preferred_chain_;
};

// Being a Harness itself, the fixture lets tests use the members directly. The table tests that
// count writes or saves build a separate Harness for each case, so nothing carries over from one
// case to the next.
class ServiceTest : public ::testing::Test, protected Harness {};

TEST_F(ServiceTest, IssueObtainsValidatesSavesAndMarksValid) {
  domain_ = MakeDomain("shop.example.com", "san", {"Shop.Example.com", "*.example.com", "shop.example.com"});
  cfg_.acme.account_email = " ";
  cfg_.notification.recipients = std::vector<std::string>{" first@example.com ", "second@example.com"};
  preferred_chain_ = "ISRG Root X1";
  const Service service = Make();

  auto result = service.Issue(kCtx, std::string(" ") + kID + " ");
  ASSERT_TRUE(result.ok()) << result.status().message();
  // Three SANs become two: lower-casing makes both spellings of the shop name equal, and "*" sorts
  // before letters.
  const std::vector<std::string> names = {"*.example.com", "shop.example.com"};
  EXPECT_EQ(result->domain_id, kID);
  EXPECT_EQ(result->domains, names);
  // The files go under the name in the domain record, not under the first sorted name, which here
  // would be the wildcard. IssueForSetup has no record and does use the first name.
  EXPECT_EQ(result->saved.domain, "shop.example.com");
  EXPECT_EQ(result->saved.certificate_type, "san");
  EXPECT_EQ(testsupport::ReadAll(result->saved.private_key_path).empty(), false);

  // The domain's empty provider means the configured one, with the stored credentials.
  ASSERT_EQ(providers_.calls.size(), 1u);
  EXPECT_EQ(providers_.calls[0].first, "cloudflare");
  EXPECT_EQ(providers_.calls[0].second.at("api_token"), "token-value");
  // No configured account e-mail: the first notification recipient.
  EXPECT_THAT(accounts_.loads, ElementsAre(std::make_pair(std::string("staging"), std::string("first@example.com"))));
  ASSERT_EQ(issuers_.requests.size(), 1u);
  EXPECT_EQ(issuers_.requests[0].domains, names);
  EXPECT_EQ(issuers_.requests[0].account_email, "first@example.com");
  EXPECT_EQ(issuers_.requests[0].environment, "staging");
  EXPECT_EQ(issuers_.requests[0].preferred_chain, "ISRG Root X1");
  EXPECT_THAT(issuers_.environments, ElementsAre("staging"));
  // The registration made during the order is stored.
  ASSERT_EQ(accounts_.saves.size(), 1u);
  EXPECT_TRUE(accounts_.saves[0].registered);

  EXPECT_THAT(domains_.writes(), ElementsAre(Write{kID, "issuing", kOldExpiry},
                                             Write{kID, "valid", result->saved.not_after}));
  // What was saved is what Current reads back.
  auto current = service.Current(kCtx, kID);
  ASSERT_TRUE(current.ok()) << current.status().message();
  EXPECT_EQ(current->saved.fingerprint_sha256, result->saved.fingerprint_sha256);
  EXPECT_EQ(current->saved.sans, names);
}

// A configuration saved while running reaches the next call; a call in
// flight finishes with the one it started with, which is released after it.
TEST_F(ServiceTest, UpdatedConfigurationReachesTheNextCall) {
  cfg_.dns = {"cloudflare", "", "pending"};  // as before setup completes
  Service service = Make();
  EXPECT_EQ(service.Issue(kCtx, kID).status().message(), "DNS Provider 或凭据引用未配置");

  config::Config ready = cfg_;
  ready.dns = {"cloudflare", "secret://dns/cloudflare", "verified"};
  bool first_released = false;
  // No call is in flight, so the callback has to run before UpdateConfig returns; the next check
  // relies on that.
  service.UpdateConfig(ready, [&] { first_released = true; });
  EXPECT_TRUE(first_released) << "nothing held the replaced configuration";

  config::Config moved = ready;
  moved.dns.credential_ref = "secret://dns/elsewhere";
  bool released = false;
  // Starts as true so that the check after Issue also fails if the script never ran.
  bool released_during_issue = true;
  issuers_.obtain = [&](const acme::ObtainRequest& request, acme::AccountUser* user) {
    // Issue is waiting for this script, so an UpdateConfig that waited for running calls to end
    // would never return.
    service.UpdateConfig(moved, [&] { released = true; });
    // The flag is copied at this moment because it turns true once Issue lets go of its
    // configuration.
    released_during_issue = released;
    return IssueRequested(request, user);
  };
  auto issued = service.Issue(kCtx, kID);
  ASSERT_TRUE(issued.ok()) << issued.status().message();
  EXPECT_EQ(providers_.calls.back().second.at("api_token"), "token-value") << "the credential it started with";
  EXPECT_FALSE(released_during_issue);
  EXPECT_TRUE(released);
  // The next call works with the moved reference, which names nothing.
  issuers_.obtain = IssueRequested;
  // With position 0, rfind can match only at the start of the text, so a result of 0 means the
  // message begins with this prefix.
  EXPECT_EQ(service.Issue(kCtx, kID).status().message().rfind("读取 DNS 凭据失败：", 0), 0u);
}

// Each case pins the message, the state writes and the number of account saves. A refusal before
// the "issuing" write leaves no trace in the state. A later error ends in "failed", unless that
// write fails itself or the certificate is already saved.
TEST_F(ServiceTest, IssueFailuresAndTheStateTheyLeave) {
  const Write issuing{kID, "issuing", kOldExpiry};
  const Write failed{kID, "failed", kOldExpiry};
  struct Case {
    const char* name;
    std::function<void(Harness&)> setup;
    std::string want;  // whole message, or its start when `prefix`
    bool prefix;
    std::vector<Write> writes;
    // Stays 0 until an order is attempted, then is 1 whether the order succeeded or not.
    size_t account_saves;
  };
  // In the first case " AliYun " is trimmed and lower-cased to aliyun, then compared with the
  // configured cloudflare. The stored credential belongs to the configured provider only, so a
  // mismatch is refused before any state is written.
  const Case cases[] = {
      {"provider-not-bound", [](Harness& t) { t.domain_.dns_provider = " AliYun "; },
       "域名配置的 DNS Provider aliyun 尚未绑定独立凭据，当前初始化凭据属于 cloudflare", false, {}, 0},
      {"no-provider-anywhere", [](Harness& t) { t.cfg_.dns.provider = ""; },
       "DNS Provider 或凭据引用未配置", false, {}, 0},
      {"blank-credential-ref", [](Harness& t) { t.cfg_.dns.credential_ref = " "; },
       "DNS Provider 或凭据引用未配置", false, {}, 0},
      {"not-verified", [](Harness& t) { t.cfg_.dns.verification_state = "pending"; }, "DNS API 尚未通过验证",
       false, {}, 0},
      {"issuing-not-recorded", [](Harness& t) { t.domains_.FailStatus("issuing"); },
       "更新证书申请状态失败：database is locked", false, {}, 0},
      {"credential-missing", [](Harness& t) { t.credentials_.entries.clear(); },
       "读取 DNS 凭据失败：敏感凭据不存在", false, {issuing, failed}, 0},
      {"provider-refuses", [](Harness& t) { t.providers_.fail = core::Status::Error("API 令牌不能为空"); },
       "创建 DNS Provider 失败：API 令牌不能为空", false, {issuing, failed}, 0},
      {"account-unreadable", [](Harness& t) { t.accounts_.fail_load = core::Status::Error("解析 ACME 账户私钥失败：x"); },
       "解析 ACME 账户私钥失败：x", false, {issuing, failed}, 0},
      {"acme-fails",
       [](Harness& t) {
         t.issuers_.obtain = [](const acme::ObtainRequest&, acme::AccountUser* user) -> core::Result<certificate::Resource> {
           // The account can be registered before the order is rejected. That registration has to
           // be kept, hence the one account save in a case that fails.
           user->registration = acme::Registration{"https://ca.example/acct/2"};
           return core::Status::Error("申请证书失败：rejectedIdentifier");
         };
       },
       "申请证书失败：rejectedIdentifier", false, {issuing, failed}, 1},
      {"acme-and-account-save-fail",
       [](Harness& t) {
         t.issuers_.obtain = [](const acme::ObtainRequest&, acme::AccountUser*) -> core::Result<certificate::Resource> {
           return core::Status::Error("申请证书失败：timeout");
         };
         // With two failures the order's error comes first and the save error is appended after
         // "；", so the cause is not hidden by the follow-up.
         t.accounts_.fail_save = core::Status::Error("保存 ACME 账户失败：disk full");
       },
       "申请证书失败：timeout；保存 ACME 账户状态失败：保存 ACME 账户失败：disk full", false, {issuing, failed}, 1},
      {"account-save-fails", [](Harness& t) { t.accounts_.fail_save = core::Status::Error("保存 ACME 账户失败：disk full"); },
       "保存 ACME 账户失败：disk full", false, {issuing, failed}, 1},
      {"certificate-misses-a-name",
       [](Harness& t) {
         t.issuers_.obtain = [](const acme::ObtainRequest&, acme::AccountUser*) -> core::Result<certificate::Resource> {
           // A well-formed certificate for the wrong name. The order itself went through, so the
           // account was saved before the name check failed.
           return MakeResource({"other.example.com"});
         };
       },
       "证书不覆盖域名 a.example.com：", true, {issuing, failed}, 1},
      {"untrusted-chain-in-production", [](Harness& t) { t.domain_.acme_environment = "production"; },
       "本地证书校验失败：", true, {issuing, failed}, 1},
      {"store-fails",
       [](Harness& t) {
         // A plain file stands where a directory is needed, so "file/certs" cannot be created.
         // Unlike a permission change, this also holds when the tests run as root.
         testsupport::WriteAll(t.tmp_.Join("file"), "x");
         t.store_root_ = t.tmp_.Join("file/certs");
       },
       "保存证书文件失败：", true, {issuing, failed}, 1},
      {"failed-not-recorded",
       [](Harness& t) {
         t.credentials_.entries.clear();
         // The refused "failed" write is not recorded, so the list ends at "issuing" and the
         // message carries both errors.
         t.domains_.FailStatus("failed");
       },
       "读取 DNS 凭据失败：敏感凭据不存在；更新失败状态时发生错误：database is locked", false, {issuing}, 0},
      // The certificate is saved; the domain is not marked failed for a state write.
      {"valid-not-recorded", [](Harness& t) { t.domains_.FailStatus("valid"); },
       "证书已保存，但更新域名状态失败：database is locked", false, {issuing}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Hides the fixture's own members. The case's setup has to run before Make, because Make
    // copies the settings.
    Harness t;
    c.setup(t);
    const Service service = t.Make();
    auto result = service.Issue(kCtx, kID);
    ASSERT_FALSE(result.ok());
    if (c.prefix) {
      EXPECT_THAT(result.status().message(), StartsWith(c.want));
    } else {
      EXPECT_EQ(result.status().message(), c.want);
    }
    EXPECT_EQ(t.domains_.writes(), c.writes);
    EXPECT_EQ(t.accounts_.saves.size(), c.account_saves);
  }
}

// The "failed" write and the account save both happen after the cancellation. The service cannot
// use the caller's context for the save, since FakeAccounts::Save would return the context error
// without recording anything.
TEST_F(ServiceTest, CancelledIssueStillRecordsFailedAndKeepsTheAccount) {
  auto [ctx, cancel] = core::Context::WithCancel(kCtx);
  // The init capture is needed because cancel is a structured binding, which a C++17 lambda cannot
  // capture by name.
  issuers_.obtain = [&, cancel = cancel](const acme::ObtainRequest&,
                                         acme::AccountUser* user) -> core::Result<certificate::Resource> {
    user->registration = acme::Registration{"https://ca.example/acct/3"};
    cancel();  // the operator cancels while the order is pending
    return core::CanceledError();
  };
  const Service service = Make();
  auto result = service.Issue(ctx, kID);
  ASSERT_FALSE(result.ok());
  // The error kind must survive whatever the service does on its failure path, so that a
  // cancellation can be told from a failed order.
  EXPECT_TRUE(result.status().Has(core::ErrorKind::kCanceled));
  EXPECT_THAT(domains_.writes(), ElementsAre(Write{kID, "issuing", kOldExpiry}, Write{kID, "failed", kOldExpiry}));
  EXPECT_EQ(domains_.Get(kID).status, "failed");
  ASSERT_EQ(accounts_.saves.size(), 1u);
  EXPECT_TRUE(accounts_.saves[0].registered);
}

TEST_F(ServiceTest, UninitialisedAndInvalidCalls) {
  // Every collaborator pointer is null here. Each entry point has to notice that and answer with
  // its message before it uses one.
  const Service empty(cfg_, ServiceDeps{});
  EXPECT_EQ(empty.Issue(kCtx, kID).status().message(), "证书申请服务未初始化");
  EXPECT_EQ(empty.IssueForSetup(kCtx, {}).status().message(), "初始化证书申请服务未初始化");
  EXPECT_EQ(empty.Import(kCtx, {}).status().message(), "证书导入服务未初始化");
  EXPECT_EQ(empty.Current(kCtx, kID).status().message(), "当前证书服务未初始化");
  // Validation goes through Current first, so it reports the message of Current.
  EXPECT_EQ(empty.ValidateCurrent(kCtx, kID).status().message(), "当前证书服务未初始化");
  EXPECT_EQ(empty.ListVersions(kCtx, kID).status().message(), "证书服务未初始化");
  EXPECT_EQ(empty.RestoreVersion(kCtx, kID, "20260101-V1.0").status().message(), "证书服务未初始化");

  const Service service = Make();
  EXPECT_EQ(service.Issue(kCtx, "  ").status().message(), "域名 ID 不能为空");
  auto missing = service.Issue(kCtx, "no-such-domain");
  // Adding the prefix to the message must not drop the not-found kind of the underlying error.
  EXPECT_TRUE(missing.status().Has(core::ErrorKind::kNotFound));
  EXPECT_EQ(missing.status().message(), "读取域名配置失败：sql: no rows in result set");
  EXPECT_TRUE(domains_.writes().empty());
}

class ImportTest : public ServiceTest {
 protected:
  // Writes the PEM parts of `r` under names starting with `prefix` and
  // returns the request for them.
  ImportRequest Files(const std::string& prefix, const certificate::Resource& r, bool with_issuer) {
    testsupport::WriteAll(tmp_.Join(prefix + "-cert.pem"), r.certificate);
    testsupport::WriteAll(tmp_.Join(prefix + "-key.pem"), r.private_key);
    testsupport::WriteAll(tmp_.Join(prefix + "-issuer.pem"), r.issuer_certificate);
    // The spaces and the "./" make the service trim and clean the path. The issuer file is written
    // in either case; a blank issuer path in the request means that none was given.
    return ImportRequest{kID, " " + tmp_.Join("./" + prefix + "-cert.pem") + " ", tmp_.Join(prefix + "-key.pem"),
                         with_issuer ? tmp_.Join(prefix + "-issuer.pem") : " "};
  }
};

TEST_F(ImportTest, SANDomainChecksEveryNameAndMarksValid) {
  domain_ = MakeDomain("a.example.com", "san", {"a.example.com", "B.example.com"});
  const Service service = Make();
  // Without an issuer file the chain is not checked against trusted roots, so a certificate from
  // the test CA can be imported.
  auto result = service.Import(kCtx, Files("in", MakeResource({"a.example.com", "b.example.com"}), false));
  ASSERT_TRUE(result.ok()) << result.status().message();
  EXPECT_EQ(result->domains, (std::vector<std::string>{"a.example.com", "b.example.com"}));
  EXPECT_EQ(testsupport::ReadAll(result->saved.certificate_path), testsupport::ReadAll(tmp_.Join("in-cert.pem")));
  // An import never passes through "issuing".
  EXPECT_THAT(domains_.writes(), ElementsAre(Write{kID, "valid", result->saved.not_after}));
}

TEST_F(ImportTest, FailuresChangeNothing) {
  domain_ = MakeDomain("a.example.com", "san", {"a.example.com", "b.example.com"});
  const Service service = Make();
  const auto both = MakeResource({"a.example.com", "b.example.com"});
  struct Case {
    const char* name;
    ImportRequest request;
    std::string want;
    bool prefix;
  };
  // The table calls Files again with the same prefix and resource. That rewrites identical
  // content, so the requests copied from this one stay valid.
  const ImportRequest good = Files("both", both, false);
  ImportRequest no_cert = good;
  no_cert.certificate = tmp_.Join("missing.pem");
  ImportRequest empty_cert = good;
  empty_cert.certificate = "  ";
  ImportRequest dot_key = good;
  // Cleans to ".", which names a directory and not a file, so it gets the invalid-path message and
  // not the empty-path one.
  dot_key.private_key = "./";
  ImportRequest missing_issuer = good;
  missing_issuer.issuer_bundle = tmp_.Join("nope.pem");
  const Case cases[] = {
      {"certificate-missing", no_cert, "读取证书文件失败：open " + tmp_.Join("missing.pem") + ": ", true},
      {"certificate-path-empty", empty_cert, "证书文件不能为空", false},
      {"key-path-is-dot", dot_key, "私钥文件路径无效", false},
      {"issuer-missing", missing_issuer, "读取签发者证书文件失败：", true},
      {"san-not-covered", Files("one", MakeResource({"a.example.com"}), false), "证书不覆盖域名 b.example.com：", true},
      // With an issuer file the chain must reach a trusted root.
      {"issuer-untrusted", Files("both", both, true), "本地证书校验失败：", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = service.Import(kCtx, c.request);
    ASSERT_FALSE(result.ok());
    if (c.prefix) {
      EXPECT_THAT(result.status().message(), StartsWith(c.want));
    } else {
      EXPECT_EQ(result.status().message(), c.want);
    }
  }
  EXPECT_TRUE(domains_.writes().empty());
  // Checked once after the loop, as all cases share one service: no rejected import may have
  // created the domain's directory.
  EXPECT_FALSE(testsupport::Exists(store_root_ + "/a.example.com"));
}

TEST_F(ServiceTest, CurrentListAndRestore) {
  domain_ = MakeDomain("a.example.com", "san", {"a.example.com", "b.example.com"});
  const Service service = Make();
  auto none = service.Current(kCtx, kID);
  EXPECT_THAT(none.status().message(), StartsWith("读取证书文件失败："));
  EXPECT_TRUE(none.status().Has(core::ErrorKind::kFileNotExist)) << none.status().message();
  // The missing files that make Current fail count as an empty list here, not as an error.
  auto no_versions = service.ListVersions(kCtx, kID);
  ASSERT_TRUE(no_versions.ok()) << no_versions.status().message();
  EXPECT_TRUE(no_versions->empty());

  auto issued = service.Issue(kCtx, kID);
  ASSERT_TRUE(issued.ok()) << issued.status().message();
  auto versions = service.ListVersions(kCtx, kID);
  ASSERT_TRUE(versions.ok());
  ASSERT_EQ(versions->size(), 1u);
  const std::string version = versions->front().version;
  EXPECT_EQ(version, issued->saved.version);

  // Even the version in use is refused in the end, but only after the other checks. A malformed
  // identifier, a version that is not in use and a certificate that misses a name each get their
  // own message first.
  auto restore_current = service.RestoreVersion(kCtx, kID, " " + version + " ");
  EXPECT_EQ(restore_current.status().message(), "当前仅保留当前使用的证书版本，不支持历史版本恢复");
  EXPECT_EQ(service.RestoreVersion(kCtx, kID, "20200101-V1.0").status().message(), "指定版本不是当前使用的证书版本");
  EXPECT_THAT(service.RestoreVersion(kCtx, kID, "latest").status().message(), StartsWith("证书版本标识无效"));

  // The domain gains a SAN the certificate in use does not cover.
  domain::Domain grown = domains_.Get(kID);
  grown.sans.push_back("c.example.com");
  // Only the record changes, not the files. Current compares the certificate with the names in the
  // record as it reads it now, so adding a SAN is enough to make it fail.
  domains_.Put(grown);
  EXPECT_THAT(service.Current(kCtx, kID).status().message(), StartsWith("证书不覆盖域名 c.example.com："));
  EXPECT_THAT(service.RestoreVersion(kCtx, kID, version).status().message(),
              StartsWith("历史证书不匹配当前域名配置：证书不覆盖域名 c.example.com："));
}

TEST_F(ServiceTest, ValidateCurrentVerifiesTheChainOnDiskOutsideStaging) {
  const Service service = Make();
  ASSERT_TRUE(service.Issue(kCtx, kID).ok());
  // Staging: the untrusted test CA is accepted, the names and validity are checked.
  auto staging = service.ValidateCurrent(kCtx, kID);
  ASSERT_TRUE(staging.ok()) << staging.status().message();
  EXPECT_THAT(staging->domains, ElementsAre("a.example.com"));
  EXPECT_EQ(staging->chain_length, 2);

  // Production: the test CA is not among the system's trusted roots.
  domain::Domain production = domains_.Get(kID);
  // The files on disk stay as they were, so the different outcome comes from the environment
  // alone.
  production.acme_environment = "production";
  domains_.Put(production);
  EXPECT_THAT(service.ValidateCurrent(kCtx, kID).status().message(), StartsWith("当前证书校验失败：证书链校验失败："));
}

TEST_F(ServiceTest, IssueForSetupUsesTheRequestNotTheDomainRecords) {
  cfg_.acme.environment = "";
  credentials_.entries["secret://dns/setup"] = {{"access_key", "k"}};
  const Service service = Make();
  // The capitals and spaces must be normalised: the type to "san", the provider to "dnspod" and
  // the reference to the exact key stored above. The fields are filled by position, so their order
  // has to match the struct.
  const SetupCertificateRequest base{{"Panel.Example.com", "*.example.com"}, " SAN ", " DNSPod ", " secret://dns/setup ",
                                     "", "", tmp_.Join("setup-certs"), tmp_.Join("setup-backups")};
  auto saved = service.IssueForSetup(kCtx, base);
  ASSERT_TRUE(saved.ok()) << saved.status().message();
  // Sorted names: the wildcard comes first and names the directory.
  EXPECT_EQ(saved->domain, "*.example.com");
  EXPECT_EQ(saved->certificate_type, "san");
  // The files go below the root named in the request, not below the store root the service was
  // built with.
  EXPECT_THAT(saved->directory, StartsWith(tmp_.Join("setup-certs/")));
  EXPECT_EQ(providers_.calls.back().first, "dnspod");
  EXPECT_EQ(issuers_.requests.back().environment, "staging");  // nothing configured: staging
  EXPECT_EQ(accounts_.loads.back(), std::make_pair(std::string("staging"), std::string("ops@example.com")));
  // Make did store a domain record, so an empty list shows that setup leaves the state alone.
  EXPECT_TRUE(domains_.writes().empty());

  struct Case {
    const char* name;
    // Receives both objects because some faults lie in the request and others in the
    // collaborators.
    std::function<void(SetupCertificateRequest&, Harness&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"type", [](SetupCertificateRequest& r, Harness&) { r.certificate_type = "multi"; }, "初始化证书类型无效：multi"},
      {"provider", [](SetupCertificateRequest& r, Harness&) { r.provider_id = " "; },
       "初始化证书的 DNS Provider 或凭据引用未配置"},
      {"credential", [](SetupCertificateRequest& r, Harness&) { r.credential_ref = "secret://dns/none"; },
       "读取初始化证书 DNS 凭据失败：敏感凭据不存在"},
      {"account",
       [](SetupCertificateRequest&, Harness& t) { t.accounts_.fail_load = core::Status::Error("ACME 环境无效：dev"); },
       "读取 ACME 账户失败：ACME 环境无效：dev"},
      {"account-save",
       [](SetupCertificateRequest&, Harness& t) { t.accounts_.fail_save = core::Status::Error("disk full"); },
       "保存 ACME 账户状态失败：disk full"},
      {"names",
       [](SetupCertificateRequest&, Harness& t) {
         t.issuers_.obtain = [](const acme::ObtainRequest&, acme::AccountUser*) -> core::Result<certificate::Resource> {
           // A certificate for panel.example.com alone does not cover the wildcard, which sorts
           // first and is therefore the name reported.
           return MakeResource({"panel.example.com"});
         };
       },
       "初始化证书校验失败：证书不覆盖域名 *.example.com："},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetupCertificateRequest request = base;
    Harness t;
    // Without this copy the new harness would lack the setup credential, and the later cases would
    // stop at the credential lookup.
    t.credentials_.entries = credentials_.entries;
    c.change(request, t);
    auto result = t.Make().IssueForSetup(kCtx, request);
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.status().message(), StartsWith(c.want));
  }
}

TEST(ServiceHelpers, CleanInputPathAndRequestedDomains) {
  // The spaces are trimmed, the double slash collapses and "a/.." cancels out, leaving /tmp/b.pem.
  EXPECT_EQ(*CleanInputPath(" /tmp//a/../b.pem ", "证书文件"), "/tmp/b.pem");
  EXPECT_EQ(CleanInputPath("\t", "证书文件").status().message(), "证书文件不能为空");
  // Not empty as typed, but it cleans to ".", which cannot name a file.
  EXPECT_EQ(CleanInputPath("a/..", "私钥文件").status().message(), "私钥文件路径无效");

  // For "single" the SAN list is ignored; only the lower-cased domain name counts.
  EXPECT_EQ(*RequestedDomains(MakeDomain("A.example.com", "single", {"x.example.com"})),
            std::vector<std::string>{"a.example.com"});
  EXPECT_EQ(*RequestedDomains(MakeDomain("a.example.com", "san", {"b.example.com", "A.example.com", "b.example.com"})),
            (std::vector<std::string>{"a.example.com", "b.example.com"}));
  EXPECT_FALSE(RequestedDomains(MakeDomain("a.example.com", "san", {"bad name"})).ok());
}

TEST(ServiceJSON, IssueResultKeys) {
  IssueResult r{kID, {"a.example.com"}, {}};
  r.saved.domain = "a.example.com";
  r.saved.version = "20260101-V1.0";
  // The object is const, so operator[] cannot add a missing key; each key read below must already
  // be there.
  const nlohmann::json j = r;
  EXPECT_EQ(j["domain_id"], kID);
  EXPECT_EQ(j["domains"], nlohmann::json::array({"a.example.com"}));
  EXPECT_EQ(j["saved"]["domain"], "a.example.com");
  EXPECT_EQ(j["saved"]["version"], "20260101-V1.0");
}

}  // namespace
}  // namespace kelpo::certservice
