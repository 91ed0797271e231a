// The listener of the real `kelpo serve` under hostile clients: a thousand
// idle half-open connections, huge declared and chunked bodies, a slow head,
// uploads past their limit, clients that leave, the interface switched off,
// and SIGTERM in the middle of an issue.
#include <sys/socket.h>
#include <sys/wait.h>

#include <fstream>

#include "backend/internal/certificate/testcerts.h"
#include "backend/internal/testsupport/raw_client.h"
#include "desktop/serve_fixture.h"

namespace kelpo::desktop::testing {
namespace {

using testsupport::HeaderOf;
using testsupport::RawClient;
using testsupport::StatusOf;
using Clock = std::chrono::steady_clock;

// Resident memory of a process in kB, from /proc.
long ResidentKB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

std::string Get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

// `data` as one chunk of a chunked body.
std::string ChunkOf(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

// Sends `body_pieces` of `piece` until the answer arrives; the answer.
std::string SendUntilAnswered(RawClient& c, const std::string& head, const std::string& piece, size_t pieces) {
  if (!c.Send(head)) return "";
  for (size_t i = 0; i < pieces && !c.Readable(std::chrono::milliseconds(0)); ++i) {
    if (!c.Send(piece)) break;
  }
  return c.ReadResponse(10s);
}

// Creates a domain for `name` and returns its id.
std::string CreateDomain(Client& root, const std::string& name) {
  Reply created =
      root.Do("POST", "/api/v1/domains", {{"name", name}, {"certificate_type", "single"}, {"dns_provider", "cloudflare"}});
  EXPECT_EQ(created.status, 201) << created.raw;
  return created.body.value("id", "");
}

using ServeListenerTest = ServeAPITest;

TEST_F(ServeListenerTest, HealthAnswersBesideAThousandIdleHalfOpenConnections) {
  auto serve = StartSeeded();
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 1000; ++i) {
    // Spread over eight loopback addresses: each has only a share of the slots.
    auto c = std::make_unique<RawClient>(serve->port(), "127.0.0." + std::to_string(2 + i % 8));
    ASSERT_TRUE(c->ok()) << i;
    ASSERT_TRUE(c->Send("GET /api/v1/status HTTP/1.1\r\nHost: 127.0"));
    idle.push_back(std::move(c));
  }
  const auto start = Clock::now();
  RawClient health(serve->port());
  ASSERT_TRUE(health.Send(Get("/healthz")));
  const std::string answer = health.ReadResponse(10s);
  EXPECT_EQ(StatusOf(answer), 200) << answer;
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST_F(ServeListenerTest, HugeSignInBodiesAreRefusedWithoutGrowingTheProcess) {
  auto serve = StartSeeded();
  {
    RawClient warm(serve->port());  // the first answers allocate what every later one reuses
    ASSERT_TRUE(warm.Send(Get("/healthz")));
    ASSERT_EQ(StatusOf(warm.ReadResponse()), 200);
  }
  const long idle_kb = ResidentKB(serve->pid());
  ASSERT_GT(idle_kb, 0);
  {
    RawClient declared(serve->port());
    const std::string answer = SendUntilAnswered(
        declared,
        "POST /api/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: 62914560\r\n\r\n",
        std::string(65536, ' '), 960);
    EXPECT_EQ(StatusOf(answer), 413) << answer;
    EXPECT_NE(answer.find("请求内容过大"), std::string::npos);
  }
  {
    RawClient chunked(serve->port());
    const std::string answer = SendUntilAnswered(
        chunked,
        "POST /api/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\n\r\n",
        ChunkOf(std::string(65536, 'x')), 1280);  // 80 MB
    EXPECT_EQ(StatusOf(answer), 413) << answer;
  }
  const long after_kb = ResidentKB(serve->pid());
  EXPECT_LT(after_kb - idle_kb, 10 * 1024) << idle_kb << " kB idle, " << after_kb << " kB after";
}

TEST_F(ServeListenerTest, SlowHeadIsDropped) {
  auto serve = StartSeeded("", {{"KELPO_LISTENER_HEAD_TIMEOUT_MS", "300"}});
  RawClient slow(serve->port());
  ASSERT_TRUE(slow.Send("GET /healthz HTTP/1.1\r\nHo"));
  const auto start = Clock::now();
  EXPECT_TRUE(slow.WaitClosed(10s));
  EXPECT_GE(Clock::now() - start, 250ms);
  // A client that completes its head in time is answered.
  RawClient quick(serve->port());
  ASSERT_TRUE(quick.Send(Get("/healthz")));
  EXPECT_EQ(StatusOf(quick.ReadResponse()), 200);
}

TEST_F(ServeListenerTest, UploadsStreamWithinTheirLimitAndAreRefusedPastIt) {
  // The uploaded chain's root is trusted the way an operator's system store would.
  const auto chain = certificate::testcerts::MakeChain({"up.example.com"});
  const std::string roots = log_.Join("roots.pem");
  testsupport::WriteAll(roots, testsupport::ReadAll(peers_->pebble.TLSCertFile()) + chain.root.cert_pem);
  auto serve = StartSeeded("", {{"SSL_CERT_FILE", roots}});
  Client root(serve->port());
  ASSERT_EQ(root.Login("keeper", kAdminPassword).status, 200);
  const std::string id = CreateDomain(root, "up.example.com");
  // The leaf padded with comment lines past PEM to a few megabytes: still one
  // upload within the limit.
  Reply imported = root.Upload("/api/v1/domains/" + id + "/certificate/import",
                               {{"certificate", chain.leaf.cert_pem + std::string(3 << 20, '#') + "\n"},
                                {"private_key", chain.leaf.key_pem},
                                {"issuer_bundle", chain.intermediate.cert_pem}});
  // Saved from the streamed parts; the HTTPS check of the public name that
  // follows fails (nothing serves it here), which answers 502.
  EXPECT_EQ(imported.status, 502) << imported.raw << Log();
  EXPECT_EQ(imported.body["certificate"]["saved"].value("domain", ""), "up.example.com") << imported.raw;
  EXPECT_FALSE(imported.body["certificate"]["saved"].value("fingerprint_sha256", "").empty()) << imported.raw;

  const std::string head = "POST /api/v1/domains/" + id + "/certificate/import HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Cookie: " + root.cookie() + "\r\nContent-Type: multipart/form-data; boundary=zz\r\n";
  {
    RawClient declared(serve->port());
    const std::string answer = SendUntilAnswered(declared, head + "Content-Length: 20971521\r\n\r\n", "", 0);
    EXPECT_EQ(StatusOf(answer), 413) << answer;
  }
  {
    RawClient chunked(serve->port());
    // One file part that never ends: the parser writes it out as it comes
    // until the body passes 20 MB.
    const std::string part = "--zz\r\nContent-Disposition: form-data; name=\"certificate\"; filename=\"c.pem\"\r\n\r\n";
    const std::string answer = SendUntilAnswered(chunked, head + "Transfer-Encoding: chunked\r\n\r\n" + ChunkOf(part),
                                                 ChunkOf(std::string(65536, 'x')), 480);  // 30 MB
    EXPECT_EQ(StatusOf(answer), 413) << answer;
  }
}

TEST_F(ServeListenerTest, WebDisabledLeavesEveryInterfacePathUnserved) {
  SeedBase(base_.path(), "");
  const std::string file = config::Default(base_.path()).paths.config + "/kelpo.json";
  Json cfg = Json::parse(testsupport::ReadAll(file));
  cfg["web"]["enabled"] = false;
  testsupport::WriteAll(file, cfg.dump());
  auto serve = StartOn(base_.path());
  for (const char* path : {"/", "/index.html", "/login", "/domains/abc", "/Kelpo.png"}) {
    RawClient c(serve->port());
    ASSERT_TRUE(c.Send(Get(path)));
    EXPECT_EQ(StatusOf(c.ReadResponse()), 404) << path;
  }
  RawClient health(serve->port());
  ASSERT_TRUE(health.Send(Get("/healthz")));
  EXPECT_EQ(StatusOf(health.ReadResponse()), 200);
}

// An issue held at the DNS API; returns the task's id.
std::string HoldIssueOnRawConnection(Peers& peers, Client& root, int port, const std::string& domain_id,
                                     std::unique_ptr<RawClient>* issuer) {
  peers.cloudflare->SetFault(dnsprovider::testing::Fault::kHang, 1);
  *issuer = std::make_unique<RawClient>(port);
  EXPECT_TRUE((*issuer)->Send("POST /api/v1/domains/" + domain_id + "/issue HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Cookie: " + root.cookie() + "\r\nContent-Length: 0\r\n\r\n"));
  EXPECT_TRUE(peers.cloudflare->WaitHanging()) << "the issue never reached the DNS API";
  const Json running = root.Do("GET", "/api/v1/tasks?domain_id=" + domain_id).body;
  EXPECT_EQ(running["items"].size(), 1u) << running.dump();
  if (running["items"].empty()) return "";
  EXPECT_EQ(running["items"][0]["status"], "running");
  return running["items"][0]["id"];
}

// Lets the held DNS call go a moment after the cancellation was set off, so
// the fake's thread serves the clean-up calls. Had the cancellation not
// reached the issue, the released call would let it run on and end
// "failed" instead.
void ReleaseDNSAfterCancelling(Peers& peers) {
  std::this_thread::sleep_for(1s);
  peers.cloudflare->SetFault(dnsprovider::testing::Fault::kNone);
  peers.cloudflare->Release();
}

TEST_F(ServeListenerTest, AClientThatLeavesCancelsItsIssue) {
  auto serve = StartSeeded();
  Client root(serve->port());
  ASSERT_EQ(root.Login("keeper", kAdminPassword).status, 200);
  const std::string id = CreateDomain(root, "left.example.com");
  std::unique_ptr<RawClient> issuer;
  const std::string task_id = HoldIssueOnRawConnection(*peers_, root, serve->port(), id, &issuer);
  ASSERT_FALSE(task_id.empty());
  issuer.reset();  // the client goes away
  ReleaseDNSAfterCancelling(*peers_);
  std::string status;
  for (const auto until = Clock::now() + 20s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    status = root.Do("GET", "/api/v1/tasks/" + task_id).body.value("status", "");
    if (status != "running") break;
  }
  EXPECT_EQ(status, "cancelled") << Log();
  EXPECT_NE(Log().find("/zones 已中止"), std::string::npos) << Log();
}

TEST_F(ServeListenerTest, SIGTERMDuringAnIssueExitsInTimeAndTheTaskReadsCancelled) {
  auto serve = StartSeeded();
  auto root = std::make_unique<Client>(serve->port());
  ASSERT_EQ(root->Login("keeper", kAdminPassword).status, 200);
  const std::string id = CreateDomain(*root, "term.example.com");
  std::unique_ptr<RawClient> issuer;
  const std::string task_id = HoldIssueOnRawConnection(*peers_, *root, serve->port(), id, &issuer);
  ASSERT_FALSE(task_id.empty());

  const auto start = Clock::now();
  ASSERT_EQ(::kill(serve->pid(), SIGTERM), 0);
  ReleaseDNSAfterCancelling(*peers_);
  const std::string answer = issuer->ReadResponse(15s);
  bool ended = false;
  while (!ended && Clock::now() - start < 15s) {
    ended = testsupport::ProcessEnded(serve->pid());
    if (!ended) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(ended) << Log();
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(StatusOf(answer), 409) << answer;

  serve = StartOn(base_.path());
  root = std::make_unique<Client>(serve->port());
  ASSERT_EQ(root->Login("keeper", kAdminPassword).status, 200);
  const Json task = root->Do("GET", "/api/v1/tasks/" + task_id).body;
  EXPECT_EQ(task["status"], "cancelled") << task.dump();
}

TEST_F(ServeListenerTest, DirectTLSSendsHSTSAndPicksUpARenewedCertificate) {
  SeedBase(base_.path(), "");
  const std::string dir = config::Default(base_.path()).paths.config;
  auto first = certificate::testcerts::MakeChain({"127.0.0.1"});
  testsupport::WriteAll(dir + "/tls.crt", first.leaf.cert_pem);
  testsupport::WriteAll(dir + "/tls.key", first.leaf.key_pem);
  const std::string file = dir + "/kelpo.json";
  Json cfg = Json::parse(testsupport::ReadAll(file));
  cfg["server"]["https_mode"] = "direct";
  cfg["server"]["tls_cert"] = dir + "/tls.crt";
  cfg["server"]["tls_key"] = dir + "/tls.key";
  testsupport::WriteAll(file, cfg.dump());
  auto serve = StartOn(base_.path());
  // The certificate a new connection is shown, and the answer's headers.
  auto presented = [&](std::string* hsts) {
    httplib::SSLClient c("127.0.0.1", serve->port());
    c.enable_server_certificate_verification(false);
    auto res = c.Get("/healthz");
    if (!res) return std::string();
    *hsts = res->get_header_value("Strict-Transport-Security");
    const testsupport::CommandResult shown = testsupport::RunShell(
        "openssl s_client -connect 127.0.0.1:" + std::to_string(serve->port()) +
        " </dev/null 2>/dev/null | openssl x509 -noout -fingerprint -sha256");
    return shown.output;
  };
  auto fingerprint = [](const std::string& pem) {
    return testsupport::RunShell("openssl x509 -noout -fingerprint -sha256", pem).output;
  };
  std::string hsts;
  EXPECT_EQ(presented(&hsts), fingerprint(first.leaf.cert_pem)) << Log();
  EXPECT_NE(hsts.find("max-age="), std::string::npos);

  // A renewal replaces both files (atomically, as the certificate store does).
  auto second = certificate::testcerts::MakeChain({"127.0.0.1"});
  testsupport::WriteAll(dir + "/tls.key.new", second.leaf.key_pem);
  testsupport::WriteAll(dir + "/tls.crt.new", second.leaf.cert_pem);
  ASSERT_EQ(std::rename((dir + "/tls.key.new").c_str(), (dir + "/tls.key").c_str()), 0);
  ASSERT_EQ(std::rename((dir + "/tls.crt.new").c_str(), (dir + "/tls.crt").c_str()), 0);
  EXPECT_EQ(presented(&hsts), fingerprint(second.leaf.cert_pem)) << Log();
}

}  // namespace
}  // namespace kelpo::desktop::testing
