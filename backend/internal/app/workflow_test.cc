// The workflow with the real deployment service over in-memory remotes and
// fakes for the certificate service, the repositories and the notifier.
#include "backend/internal/app/workflow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/internal/app/workflow_adapters.h"
#include "backend/internal/certservice/test_fakes.h"
#include "backend/internal/core/fake_env.h"
#include "backend/internal/core/timefmt.h"
#include "backend/internal/deployment/testing/fake_remote.h"
#include "backend/internal/logging/memory_logger.h"
#include "backend/internal/testsupport/testsupport.h"

namespace kelpo::app {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using certservice::IssueResult;
using certservice::testing::FakeDomains;
using deployment::testing::FakeRemote;
using Write = FakeDomains::Write;

const core::Context kCtx = core::Context::Background();
constexpr char kID[] = "5d1c6a0e-3f7b-4c55-9e2d-000000000001";
// The old date is stored with the domain and the new one belongs to the issued certificate. An
// event or state write carrying the new date therefore shows that it came from the certificate and
// not from the stored domain.
const core::TimePoint kOldExpiry = *core::ParseRFC3339("2026-01-05T00:00:00Z");
const core::TimePoint kNewExpiry = *core::ParseRFC3339("2026-04-01T00:00:00Z");

// Issue and Import share one answer but record their calls separately, and they record before
// answering, so refused calls are visible too.
class FakeCertificates : public CertificateOperations {
 public:
  // Starts as an error, so a workflow run without a configured answer fails instead of continuing
  // with an empty certificate.
  core::Result<IssueResult> answer = core::Status::Error("未设置");
  std::vector<std::string> issued;
  std::vector<certservice::ImportRequest> imported;
  core::Result<IssueResult> Issue(const core::Context&, const std::string& domain_id) override {
    issued.push_back(domain_id);
    return answer;
  }
  core::Result<IssueResult> Import(const core::Context&, const certservice::ImportRequest& request) override {
    imported.push_back(request);
    return answer;
  }
};

class FakeServers : public DomainServers {
 public:
  std::vector<deployment::Server> servers;
  // A default Status counts as ok, so the server list is returned unless a test assigns an error
  // here.
  core::Status fail;
  core::Result<std::vector<deployment::Server>> ListServersByDomainID(const core::Context&,
                                                                     const std::string&) override {
    if (!fail.ok()) return fail;
    return servers;
  }
};

class RecordingNotifier : public notification::Notifier {
 public:
  std::vector<notification::Event> events;
  core::Status fail;
  core::Status Send(const core::Context&, const notification::Event& event) override {
    // Recorded before the failure is returned, so an event whose sending fails still appears in
    // the list.
    events.push_back(event);
    return fail;
  }
};

// The paths are templates. For the harness domain, with name shop.example.com and type san, the
// first one ends up as /etc/ssl/shop.example.com/san/cert.pem on the remote.
deployment::Server MakeServer(const std::string& n, const std::string& address) {
  deployment::Server s;
  s.id = "server-" + n;
  s.name = "web-" + n;
  s.address = address;
  s.username = "deploy";
  s.private_key_ref = "secret://ssh/key";
  s.host_key_fingerprint = "SHA256:abc";
  s.web_server = "nginx";
  s.certificate_path = "/etc/ssl/{域名}/{证书类型}/cert.pem";
  s.certificate_chain_path = "/etc/ssl/{域名}/{证书类型}/fullchain.pem";
  s.private_key_path = "/etc/ssl/{域名}/{证书类型}/key.pem";
  return s;
}

// The workflow's collaborators; tests change them before Make.
struct Harness {
  // Sets up a domain with a saved certificate and two reachable servers. A Harness must not be
  // copied or moved: the lambdas capture `this` and several members hold pointers to others, so a
  // copy would still work on the original.
  Harness() {
    domain::Domain d;
    d.id = kID;
    d.name = "shop.example.com";
    d.certificate_type = "san";
    d.sans = {"*.example.com", "shop.example.com"};
    d.status = "valid";
    d.expires_at = kOldExpiry;
    domains_.Put(d);
    testsupport::WriteAll(tmp_.Join("cert.pem"), "CERT");
    testsupport::WriteAll(tmp_.Join("fullchain.pem"), "CERT+CHAIN");
    testsupport::WriteAll(tmp_.Join("key.pem"), "KEY");
    // The wildcard comes first on purpose: the HTTPS check has to skip it and visit
    // shop.example.com, the second name.
    IssueResult r{kID, {"*.example.com", "shop.example.com"}, {}};
    r.saved.SetDirectory(tmp_.path());
    r.saved.not_after = kNewExpiry;
    issued_ = r;
    // The answer is a copy of issued_. A test that changes issued_ afterwards has to assign the
    // answer again, or the workflow keeps receiving the earlier certificate.
    certificates_.answer = r;
    // Remotes are looked up by server address. An address without an entry, such as web3.internal,
    // acts as an unreachable server.
    factory_.remotes["web1.internal"] = &remote1_;
    factory_.remotes["web2.internal"] = &remote2_;
    servers_.servers = {MakeServer("1", "web1.internal"), MakeServer("2", "web2.internal")};
    verifier_ = [this](const core::Context&, const std::string& endpoint, const std::vector<std::string>& expected)
        -> core::Result<certificate::ValidationResult> {
      verifications_.push_back(endpoint);
      // Although a single endpoint is visited, the check receives the full list of certificate
      // names, wildcard included.
      EXPECT_EQ(expected, issued_.domains);
      // Scripted answers are used up from the front, one per check. An ok entry, or an empty list,
      // leads to success. The status is copied before the erase because erasing invalidates the
      // reference returned by front().
      if (!verify_answers_.empty()) {
        core::Status s = verify_answers_.front();
        verify_answers_.erase(verify_answers_.begin());
        if (!s.ok()) return s;
      }
      return certificate::ValidationResult{expected};
    };
  }

  // The fakes are passed by address, so later changes to them reach an existing workflow. The
  // function members are copied, so verifier_, staging_verifier_ and current_ have to be set
  // before this call. Attempts and interval stay zero, which selects the defaults of 6 checks and
  // 500 ms.
  CertificateWorkflow Make(const DomainOperations* operations = nullptr) {
    return CertificateWorkflow(WorkflowDeps{.certificates = &certificates_,
                                            .domains = &domains_,
                                            .servers = &servers_,
                                            .deployment = &deployer_,
                                            .notifier = &notifier_,
                                            .remote_verifier = verifier_,
                                            .staging_remote_verifier = staging_verifier_,
                                            .env = &env_,
                                            .current_certificate = current_,
                                            .logger = &logger_,
                                            .operations = operations});
  }

  testsupport::TempDir tmp_;
  IssueResult issued_;
  FakeCertificates certificates_;
  FakeDomains domains_;
  FakeServers servers_;
  FakeRemote remote1_, remote2_;
  deployment::testing::FakeFactory factory_;
  core::FakeEnv env_;
  deployment::Service deployment_{&factory_, &env_};
  ServiceDeployer deployer_{&deployment_};
  RecordingNotifier notifier_;
  logging::MemoryLogger logger_;
  RemoteVerifier verifier_;
  RemoteVerifier staging_verifier_;  // absent unless a test sets it
  std::vector<core::Status> verify_answers_;  // then success
  std::vector<std::string> verifications_;
  // Reads issued_ when called, not when the harness is built, so redeployment sees later changes
  // to it without a second assignment.
  CurrentCertificateFn current_ = [this](const core::Context&, const std::string&) -> core::Result<IssueResult> {
    return issued_;
  };
};

// Googletest builds a new fixture for each test, so recorded events, writes and remote files start
// empty every time.
class WorkflowTest : public ::testing::Test, protected Harness {};

// The environment value is matched without regard to surrounding spaces or letter case, as \"
// Staging \" shows, and an empty value gets the full check.
TEST_F(WorkflowTest, StagingDomainsTakeTheStagingCheck) {
  struct Case {
    const char* environment;
    bool staging_check_set;
    std::vector<std::string> want;  // which check ran
  } cases[] = {
      {"production", true, {"full"}},
      {"", true, {"full"}},
      {" Staging ", true, {"staging"}},
      {"staging", false, {"full"}},  // nothing else given: the one check there is
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.environment);
    domain::Domain d = domains_.Get(kID);
    d.acme_environment = c.environment;
    domains_.Put(d);
    std::vector<std::string> ran;
    // Keeps a copy of the original check, because the replacement calls it. Calling verifier_ from
    // inside the replacement would recurse without end.
    const RemoteVerifier full = verifier_;
    verifier_ = [&](const core::Context& ctx, const std::string& endpoint, const std::vector<std::string>& expected) {
      ran.push_back("full");
      return full(ctx, endpoint, expected);
    };
    // Cleared in every round, since the last case needs it absent and the previous round's lambda
    // refers to locals that no longer exist.
    staging_verifier_ = nullptr;
    if (c.staging_check_set) {
      staging_verifier_ = [&](const core::Context&, const std::string& endpoint,
                              const std::vector<std::string>& expected) -> core::Result<certificate::ValidationResult> {
        ran.push_back("staging");
        EXPECT_EQ(endpoint, "https://shop.example.com");
        return certificate::ValidationResult{expected};
      };
    }
    CertificateWorkflowResult out;
    const core::Status s = Make().IssueWithReport(kCtx, kID, &out);
    // Restored before the round ends: the replacement holds references to `ran` and `full`, and
    // the next round would otherwise wrap it as its own original.
    verifier_ = full;
    EXPECT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(ran, c.want);
  }
}

TEST_F(WorkflowTest, IssueDeploysEverywhereVerifiesAndNotifies) {
  CertificateWorkflow workflow = Make();
  CertificateWorkflowResult out;
  ASSERT_TRUE(workflow.IssueWithReport(kCtx, kID, &out).ok());
  EXPECT_EQ(out.certificate, issued_);
  EXPECT_EQ(out.deployment.status, "success");
  EXPECT_EQ(out.deployment.total, 2);
  // Resolved paths on both servers.
  for (FakeRemote* remote : {&remote1_, &remote2_}) {
    EXPECT_EQ(remote->files.at("/etc/ssl/shop.example.com/san/cert.pem").data, "CERT");
    EXPECT_EQ(remote->files.at("/etc/ssl/shop.example.com/san/fullchain.pem").data, "CERT+CHAIN");
    EXPECT_EQ(remote->files.at("/etc/ssl/shop.example.com/san/key.pem").data, "KEY");
  }
  // The wildcard is expected but the concrete name is visited.
  EXPECT_THAT(verifications_, ElementsAre("https://shop.example.com"));
  // The first check passed, so there was no pause; waiting happens only between checks.
  EXPECT_TRUE(env_.Sleeps().empty());
  // The service recorded "valid"; the workflow adds no state of its own.
  EXPECT_TRUE(domains_.writes().empty());

  ASSERT_EQ(notifier_.events.size(), 1u);
  const notification::Event& e = notifier_.events[0];
  EXPECT_EQ(e.type, "certificate_renewal");
  EXPECT_EQ(e.status, "success");
  EXPECT_EQ(e.domain_id, kID);
  EXPECT_EQ(e.domain, "shop.example.com");
  EXPECT_EQ(e.domains, issued_.domains);
  EXPECT_EQ(e.expires_at, kNewExpiry);
  // The event carries the same report the caller receives, so the mail and the returned result
  // cannot disagree about the servers.
  EXPECT_EQ(e.deployment, out.deployment);
  EXPECT_EQ(e.error, "");
  EXPECT_EQ(e.certificate_serial, "");

  // The scheduler's view of the same run.
  auto again = workflow.Issue(kCtx, kID);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, issued_);
}

// Covers failures before, during and after the installation. They all end alike: the issued
// certificate comes back with the error, the domain is marked \"error\" once, and one event
// repeats the returned message.
TEST_F(WorkflowTest, DeploymentAndVerificationFailuresMarkTheDomain) {
  const core::Status refused = core::Status::Error("remote HTTPS connection failed: connection refused");
  struct Case {
    const char* name;
    std::function<void(Harness&)> setup;
    std::string want;  // start of the message
    // Empty when the run stopped before a report existed. It is \"success\" when the files were
    // installed and only the HTTPS check failed.
    std::string report_status;
    size_t verifications;
    // One fewer than the checks when all of them fail: 6 checks have 5 pauses, since nothing is
    // waited for after the last one.
    size_t pauses;
  };
  const Case cases[] = {
      {"one-server-unreachable",
       [](Harness& t) { t.servers_.servers[1].address = "web3.internal"; },
       "证书部署未全部成功：成功 1 台，失败 1 台", "partial", 0, 0},
      {"every-server-fails",
       [](Harness& t) { t.factory_.remotes.clear(); },
       "证书部署未全部成功：成功 0 台，失败 2 台", "failed", 0, 0},
      {"saved-files-missing",
       [](Harness& t) { t.issued_.saved.SetDirectory(t.tmp_.Join("gone")); t.certificates_.answer = t.issued_; },
       "读取证书文件失败：", "", 0, 0},
      {"https-check-never-passes",
       [refused](Harness& t) { t.verify_answers_.assign(6, refused); },
       "部署后 HTTPS 校验失败：重试 6 次后仍未通过：remote HTTPS connection failed: connection refused", "success",
       6, 5},
      {"servers-unreadable",
       [](Harness& t) { t.servers_.fail = core::Status::Error("database is locked"); },
       "查询域名部署服务器失败：database is locked", "", 0, 0},
      {"path-unresolvable",
       [](Harness& t) { t.servers_.servers[1].private_key_path = "relative/{域名}/key.pem"; },
       "解析服务器 web-2 的证书路径失败：远程私钥路径必须是绝对路径", "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Hides the fixture's own harness, so each case starts with clean fakes and its counts do not
    // include earlier cases.
    Harness t;
    c.setup(t);
    CertificateWorkflow workflow = t.Make();
    CertificateWorkflowResult out;
    const core::Status s = workflow.IssueWithReport(kCtx, kID, &out);
    ASSERT_FALSE(s.ok());
    // Compares only the beginning, because the message for missing files goes on with details of
    // the failed read.
    EXPECT_THAT(s.message(), StartsWith(c.want));
    // The certificate was issued, so it comes back with the error.
    EXPECT_EQ(out.certificate, t.issued_);
    EXPECT_EQ(out.deployment.status, c.report_status);
    EXPECT_EQ(t.verifications_.size(), c.verifications);
    // The parentheses matter: this builds c.pauses copies of 500 ms, and an empty list for zero
    // pauses.
    EXPECT_EQ(t.env_.Sleeps(), std::vector<core::Duration>(c.pauses, std::chrono::milliseconds(500)));
    // The failed state is written with the new expiry, because the new certificate exists even
    // though its deployment did not complete.
    EXPECT_THAT(t.domains_.writes(), ElementsAre(Write{kID, "error", kNewExpiry}));
    ASSERT_EQ(t.notifier_.events.size(), 1u);
    EXPECT_EQ(t.notifier_.events[0].status, "error");
    EXPECT_EQ(t.notifier_.events[0].error, s.message());
    EXPECT_EQ(t.notifier_.events[0].deployment, out.deployment);
    EXPECT_EQ(t.notifier_.events[0].expires_at, kNewExpiry);
  }
  // Nothing was installed anywhere when one server's paths could not be resolved.
  Harness t;
  // Only the second server has a bad path, yet the first receives no files either. All paths must
  // therefore be resolved before the first installation starts; resolving them one at a time would
  // leave the servers with different certificates.
  t.servers_.servers[1].private_key_path = "relative/key.pem";
  CertificateWorkflowResult out;
  EXPECT_FALSE(t.Make().IssueWithReport(kCtx, kID, &out).ok());
  EXPECT_TRUE(t.remote1_.files.empty());
}

// Two scripted failures are followed by success: 3 checks and 2 pauses of 2 seconds, with the
// fourth permitted attempt left unused. Earlier failures leave no trace in the final result.
TEST_F(WorkflowTest, HTTPSCheckRetriesThenPasses) {
  verify_answers_ = {core::Status::Error("证书不覆盖域名 shop.example.com"), core::Status::Error("握手失败")};
  // Built by hand because Make leaves the attempt count and interval at their defaults.
  WorkflowDeps deps{.certificates = &certificates_, .domains = &domains_, .servers = &servers_,
                    .deployment = &deployer_, .notifier = &notifier_, .remote_verifier = verifier_,
                    .remote_verification_attempts = 4, .remote_verification_interval = std::chrono::seconds(2),
                    .env = &env_};
  CertificateWorkflow workflow(deps);
  CertificateWorkflowResult out;
  ASSERT_TRUE(workflow.IssueWithReport(kCtx, kID, &out).ok());
  EXPECT_EQ(verifications_.size(), 3u);
  EXPECT_EQ(env_.Sleeps(), std::vector<core::Duration>(2, std::chrono::seconds(2)));
  EXPECT_EQ(notifier_.events.at(0).status, "success");
}

TEST_F(WorkflowTest, CancelledPauseStillMarksTheDomain) {
  auto [ctx, cancel] = core::Context::WithCancel(kCtx);
  // The check cancels the context but returns an ordinary error, so the cancellation is noticed in
  // the pause that follows and not by the check itself.
  verifier_ = [&, cancel = cancel](const core::Context&, const std::string&, const std::vector<std::string>&)
      -> core::Result<certificate::ValidationResult> {
    cancel();  // the operator cancels during the checks
    return core::Status::Error("握手失败");
  };
  CertificateWorkflow workflow = Make();
  CertificateWorkflowResult out;
  const core::Status s = workflow.IssueWithReport(ctx, kID, &out);
  // Two prefixes are put before the cancellation's text: the outer one names the HTTPS stage, the
  // inner one the interrupted wait.
  EXPECT_EQ(s.message(), "部署后 HTTPS 校验失败：等待 HTTPS 校验重试时被中断：" + core::CanceledError().message());
  // The error kind has to survive both prefixes, so callers can tell a cancellation from a failed
  // check without reading the text.
  EXPECT_TRUE(s.Has(core::ErrorKind::kCanceled));
  // The state write must not depend on the cancelled context, or the domain would keep its former
  // status after an incomplete deployment.
  EXPECT_THAT(domains_.writes(), ElementsAre(Write{kID, "error", kNewExpiry}));
}

// With no servers there is nothing to install, which counts as success, and the HTTPS check still
// runs. The certificate has only a wildcard name, so the address comes from the domain's name:
// *.example.com becomes example.com.
TEST_F(WorkflowTest, NoServersStillChecksThePublicName) {
  servers_.servers.clear();
  domain::Domain wildcard = domains_.Get(kID);
  wildcard.name = "*.example.com";
  wildcard.certificate_type = "wildcard";
  domains_.Put(wildcard);
  // Has to match the changed domain, since the harness check compares the expected names with
  // issued_.domains.
  issued_.domains = {"*.example.com"};
  certificates_.answer = issued_;
  CertificateWorkflow workflow = Make();
  CertificateWorkflowResult out;
  ASSERT_TRUE(workflow.IssueWithReport(kCtx, kID, &out).ok());
  EXPECT_EQ(out.deployment, (deployment::Report{0, 0, 0, "success", {}}));
  EXPECT_THAT(verifications_, ElementsAre("https://example.com"));
}

// Without a new certificate there is nothing to deploy, so no state is written. The event's status
// is \"failed\", whereas \"error\" is used when a certificate was obtained but the steps after it
// went wrong.
TEST_F(WorkflowTest, FailedIssueOrImportOnlyNotifies) {
  certificates_.answer = core::Status::Error("DNS API 尚未通过验证");
  CertificateWorkflow workflow = Make();
  CertificateWorkflowResult out;
  EXPECT_EQ(workflow.IssueWithReport(kCtx, kID, &out).message(), "DNS API 尚未通过验证");
  // The output stays untouched on this path, so the caller sees an empty certificate next to the
  // error.
  EXPECT_EQ(out.certificate, IssueResult{});
  const certservice::ImportRequest request{kID, "/tmp/c.pem", "/tmp/k.pem", ""};
  EXPECT_EQ(workflow.Import(kCtx, request, &out).message(), "DNS API 尚未通过验证");
  // An unknown identifier leaves the event's name empty.
  EXPECT_FALSE(workflow.Issue(kCtx, "unknown").ok());

  EXPECT_TRUE(remote1_.files.empty());
  EXPECT_TRUE(domains_.writes().empty());
  ASSERT_EQ(notifier_.events.size(), 3u);
  // Type, identifier and name of the three events in call order. With no certificate to take a
  // name from, the name comes from the stored domain and is empty when the lookup finds none.
  const std::vector<std::tuple<std::string, std::string, std::string>> want = {
      {"certificate_renewal", kID, "shop.example.com"},
      {"certificate_import", kID, "shop.example.com"},
      {"certificate_renewal", "unknown", ""}};
  for (size_t i = 0; i < want.size(); ++i) {
    const notification::Event& e = notifier_.events[i];
    EXPECT_EQ(std::make_tuple(e.type, e.domain_id, e.domain), want[i]);
    EXPECT_EQ(e.status, "failed");
    EXPECT_EQ(e.error, "DNS API 尚未通过验证");
    EXPECT_TRUE(e.domains.empty());
    EXPECT_FALSE(e.expires_at.has_value());
  }
}

// Another certificate operation holds the domain (its lease is taken): issue,
// import and redeployment stop before they touch anything and send no mail.
TEST_F(WorkflowTest, OperationsOnAHeldDomainAreRefusedUntouched) {
  // Refuses each lease and notes the identifier asked for, which shows both that the workflow
  // asked and under which key.
  class HeldLeases : public repository::LeaseStore {
   public:
    core::Result<repository::DomainLease> Take(const core::Context&, const std::string& domain_id,
                                               const std::string&, const std::string&, core::TimePoint,
                                               core::Duration) override {
      taken.push_back(domain_id);
      // The busy kind sits on the inner error and the readable text in the prefix. The checks
      // below need both to reach the caller.
      return core::Status::Wrap(std::string(repository::kDomainBusyMessage) + "：",
                                core::Status::Error("holder other", core::ErrorKind::kBusy));
    }
    core::Status Renew(const core::Context&, repository::DomainLease*, core::TimePoint, core::Duration) override {
      return core::Status::OK();
    }
    core::Status Release(const core::Context&, const repository::DomainLease&) override { return core::Status::OK(); }
    std::vector<std::string> taken;
  } leases;
  const DomainOperations operations(&leases, "here", &env_);
  CertificateWorkflow workflow = Make(&operations);
  CertificateWorkflowResult out;
  // The leading space has to be removed before the lease is requested. Otherwise \" id\" and
  // \"id\" would be two different keys and two operations could run on one domain at once.
  const core::Status issued = workflow.IssueWithReport(kCtx, std::string(" ") + kID, &out);
  const core::Status imported = workflow.Import(kCtx, {kID, "/tmp/c.pem", "/tmp/k.pem", ""}, &out);
  const core::Status deployed = workflow.DeployCurrent(kCtx, kID, &out);
  for (const core::Status& s : {issued, imported, deployed}) {
    EXPECT_TRUE(s.Has(core::ErrorKind::kBusy)) << s.message();
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(s.message().rfind(repository::kDomainBusyMessage, 0), 0u) << s.message();
  }
  // Three equal entries: issue, import and redeployment compete for the same key, and the padded
  // identifier was trimmed.
  EXPECT_EQ(leases.taken, std::vector<std::string>(3, kID));
  EXPECT_TRUE(certificates_.issued.empty());
  EXPECT_TRUE(certificates_.imported.empty());
  EXPECT_TRUE(domains_.writes().empty());
  EXPECT_TRUE(remote1_.files.empty());
  EXPECT_TRUE(notifier_.events.empty());
}

// Import shares the deployment steps with issue, so both servers receive the files; the event type
// is what tells the two apart.
TEST_F(WorkflowTest, ImportDeploysAndNotifiesAsImport) {
  CertificateWorkflow workflow = Make();
  const certservice::ImportRequest request{kID, "/tmp/c.pem", "/tmp/k.pem", ""};
  CertificateWorkflowResult out;
  ASSERT_TRUE(workflow.Import(kCtx, request, &out).ok());
  ASSERT_EQ(certificates_.imported.size(), 1u);
  EXPECT_EQ(certificates_.imported[0].certificate, "/tmp/c.pem");
  EXPECT_EQ(out.deployment.success, 2);
  ASSERT_EQ(notifier_.events.size(), 1u);
  EXPECT_EQ(notifier_.events[0].type, "certificate_import");
  EXPECT_EQ(notifier_.events[0].status, "success");
  EXPECT_EQ(notifier_.events[0].domain, "shop.example.com");
}

// By the time the mail is sent the certificate is installed, so a mail failure must not turn the
// result into an error.
TEST_F(WorkflowTest, NotificationFailureIsOnlyLogged) {
  notifier_.fail = core::Status::Error("发送 HTTP 邮件通知失败：HTTP 502");
  CertificateWorkflow workflow = Make();
  CertificateWorkflowResult out;
  EXPECT_TRUE(workflow.IssueWithReport(kCtx, kID, &out).ok());
  const auto entry = logger_.Find("发送邮件通知失败");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->level, logging::Level::kError);
  EXPECT_EQ(*entry->Attr("error"), "发送 HTTP 邮件通知失败：HTTP 502");

  // A report function of its own replaces the log record.
  std::vector<std::string> reported;
  // Emptied so that the final check covers the second run alone. That run must leave no record at
  // all, which shows that notify_error takes the place of the log entry.
  logger_.Clear();
  CertificateWorkflow reporting(WorkflowDeps{.certificates = &certificates_, .domains = &domains_,
                                             .servers = &servers_, .deployment = &deployer_,
                                             .notifier = &notifier_,
                                             .notify_error = [&](const core::Status& s) { reported.push_back(s.message()); },
                                             .logger = &logger_});
  EXPECT_TRUE(reporting.IssueWithReport(kCtx, kID, &out).ok());
  EXPECT_THAT(reported, ElementsAre("发送 HTTP 邮件通知失败：HTTP 502"));
  EXPECT_TRUE(logger_.Entries().empty());
}

// Follows redeployment through success, a failed state write, an unreadable certificate and a
// partial deployment. The runs share the fixture, so events and writes add up from one to the
// next.
TEST_F(WorkflowTest, DeployCurrent) {
  CertificateWorkflow workflow = Make();
  CertificateWorkflowResult out;
  ASSERT_TRUE(workflow.DeployCurrent(kCtx, kID, &out).ok());
  EXPECT_EQ(out.certificate, issued_);
  // Here the workflow writes \"valid\" itself. On issue the certificate service has already done
  // so, and the workflow adds no write after a success.
  EXPECT_THAT(domains_.writes(), ElementsAre(Write{kID, "valid", kNewExpiry}));
  ASSERT_EQ(notifier_.events.size(), 1u);
  EXPECT_EQ(notifier_.events[0].type, "certificate_deploy");
  EXPECT_EQ(notifier_.events[0].status, "success");
  // Unlike issue and import, redeployment leaves the event's domain name empty, even though the
  // stored domain has one.
  EXPECT_EQ(notifier_.events[0].domain, "");
  EXPECT_EQ(notifier_.events[0].expires_at, kNewExpiry);

  // The state write fails after a good deployment.
  domains_.FailStatus("valid");
  // The files are already on the servers when the write fails. The message therefore says that the
  // deployment succeeded, while the call and its event still report an error.
  EXPECT_EQ(workflow.DeployCurrent(kCtx, kID, &out).message(),
            "证书部署成功，但更新域名证书状态失败：database is locked");
  EXPECT_EQ(notifier_.events.back().status, "error");

  // A certificate that cannot be loaded: its error, no event, no state.
  current_ = [](const core::Context&, const std::string&) -> core::Result<IssueResult> {
    return core::Status::Error("读取证书文件失败：open x: No such file or directory");
  };
  // Counts are taken first because earlier runs left entries behind; unchanged counts prove that
  // this run added none.
  const size_t events = notifier_.events.size();
  const size_t writes = domains_.writes().size();
  // Needs a new workflow, because the one made at the start holds a copy of the former current_.
  EXPECT_EQ(Make().DeployCurrent(kCtx, kID, &out).message(), "读取证书文件失败：open x: No such file or directory");
  EXPECT_EQ(notifier_.events.size(), events);
  EXPECT_EQ(domains_.writes().size(), writes);

  // A partial redeployment marks the domain "error".
  current_ = [this](const core::Context&, const std::string&) -> core::Result<IssueResult> { return issued_; };
  servers_.servers[0].address = "web9.internal";
  EXPECT_EQ(Make().DeployCurrent(kCtx, kID, &out).message(), "证书部署未全部成功：成功 1 台，失败 1 台");
  // The write failure set up earlier applies to the status \"valid\", so marking the domain
  // \"error\" still goes through.
  EXPECT_EQ(domains_.writes().back(), (Write{kID, "error", kNewExpiry}));
  EXPECT_EQ(notifier_.events.back().status, "error");
}

// Only the notifier is set, and it still receives nothing: the required collaborators are checked
// before any event is built. Redeployment answers with its own message.
TEST_F(WorkflowTest, UninitialisedWorkflowSendsNothing) {
  CertificateWorkflow empty(WorkflowDeps{.notifier = &notifier_});
  CertificateWorkflowResult out;
  EXPECT_EQ(empty.IssueWithReport(kCtx, kID, &out).message(), "证书部署流程未初始化");
  EXPECT_EQ(empty.Import(kCtx, {}, &out).message(), "证书部署流程未初始化");
  EXPECT_EQ(empty.DeployCurrent(kCtx, kID, &out).message(), "当前证书部署流程未初始化");
  EXPECT_TRUE(notifier_.events.empty());
}

// Names are trimmed, and blank ones are passed over like wildcards. In the second call neither
// entry qualifies, so \" *.example.com \" is trimmed and loses its \"*.\", giving example.com.
// With no names and no domain name the result is empty.
TEST(VerificationNameTest, PicksTheFirstConcreteName) {
  domain::Domain d;
  d.name = " *.example.com ";
  EXPECT_EQ(VerificationName({"*.example.com", " shop.example.com "}, d), "shop.example.com");
  EXPECT_EQ(VerificationName({"*.example.com", " "}, d), "example.com");
  d.name = "";
  EXPECT_EQ(VerificationName({}, d), "");
}

TEST(WorkflowJSON, ResultKeys) {
  CertificateWorkflowResult r;
  r.certificate.domain_id = kID;
  r.deployment.status = "success";
  // The conversion finds to_json through the type's namespace. The checks fix the two top-level
  // keys that readers of the JSON rely on.
  const nlohmann::json j = r;
  EXPECT_EQ(j["certificate"]["domain_id"], kID);
  EXPECT_EQ(j["deployment"]["status"], "success");
}

}  // namespace
}  // namespace kelpo::app
