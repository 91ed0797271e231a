// The remote check against a real TLS server (openssl s_server) on loopback,
// presenting chains made by the test.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "backend/internal/certificate/pem.h"
#include "backend/internal/certificate/remote_validator.h"
#include "backend/internal/certificate/testcerts.h"
#include "backend/internal/testsupport/listening_peer.h"
#include "backend/internal/testsupport/silent_listener.h"
#include "backend/internal/testsupport/testsupport.h"

namespace kelpo::certificate {
namespace {

using testcerts::Spec;
// Exercises the validator in order of growing realism: endpoint parsing, the dialling step alone,
// full handshakes, server name indication, and finally a peer that stays silent. RecordingDialer
// captures the requested host and port and then refuses, so address handling is seen without a
// socket. TlsServer writes PEM text made by testcerts to a temporary directory and runs a child
// process on it, and ready() must hold before its endpoint is used. Tests that complete a
// handshake put their own roots in the pool, which keeps the system's trust store out of the
// outcome.
const core::Context kCtx = core::Context::Background();

TEST(RemoteValidator, NormalizesEndpoints) {
  struct Case {
    const char* in;
    const char* out;  // or the error message
  } cases[] = {
      {" example.com ", "https://example.com"},
      {"HTTPS://example.com:8443/path?q", "https://example.com:8443/path?q"},
      {"[::1]:8443", "https://[::1]:8443"},
      {"", "HTTPS 地址不能为空"},
      {"http://example.com", "HTTPS 地址格式无效"},
      {"https://", "HTTPS 地址格式无效"},
      {"https://:443", "HTTPS 地址格式无效"},
      {"https://example.com:x", "HTTPS 地址格式无效"},
  };
  for (const auto& c : cases) {
    auto r = NormalizeHTTPSURL(c.in);
    // Success and failure collapse into one string, so a bad endpoint that is wrongly accepted
    // shows up as a mismatch too.
    EXPECT_EQ(r.ok() ? *r : r.status().message(), c.out) << c.in;
  }
  // A default-constructed timeout is zero, so this covers the zero case and the next line the
  // negative one.
  EXPECT_EQ(RemoteValidator{}.Timeout(), std::chrono::seconds(10));
  EXPECT_EQ(RemoteValidator{.timeout = std::chrono::seconds(-1)}.Timeout(), std::chrono::seconds(10));
}

// Records what the validator asks to dial, then fails.
class RecordingDialer : public Dialer {
 public:
  // The returned error ends ValidateHTTPS before any handshake, so no real descriptor is needed.
  core::Result<int> Dial(const core::Context& ctx, const std::string& host, const std::string& port) override {
    dialed = host + " " + port;
    had_deadline = ctx.Deadline().has_value();
    return core::Status::Error("refused");
  }
  // Holds only the latest call, as host, space, port; the space keeps IPv6 hosts unambiguous, as
  // in "::1 8443".
  std::string dialed;
  bool had_deadline = false;
};

TEST(RemoteValidator, DialsHostWithDefaultPortUnderDeadline) {
  RecordingDialer dialer;
  RemoteValidator v{.dialer = &dialer};
  auto r = v.ValidateHTTPS(kCtx, "example.com", {});
  EXPECT_EQ(r.status().message(), "remote HTTPS connection failed: refused");
  EXPECT_EQ(dialer.dialed, "example.com 443");
  EXPECT_TRUE(dialer.had_deadline);
  // The brackets and the path must be gone by the time the dialer is called, leaving host "::1"
  // and port "8443".
  EXPECT_FALSE(v.ValidateHTTPS(kCtx, "https://[::1]:8443/x", {}).ok());
  EXPECT_EQ(dialer.dialed, "::1 8443");
  // A malformed endpoint is reported without the connection prefix.
  EXPECT_EQ(v.ValidateHTTPS(kCtx, "http://example.com", {}).status().message(), "HTTPS 地址格式无效");

  // The override replaces the address only.
  v.dial_address = "127.0.0.2:8443";
  EXPECT_FALSE(v.ValidateHTTPS(kCtx, "example.com", {}).ok());
  EXPECT_EQ(dialer.dialed, "127.0.0.2 8443");
  dialer.dialed.clear();
  v.dial_address = "127.0.0.2";
  EXPECT_TRUE(v.ValidateHTTPS(kCtx, "example.com", {}).status().message().starts_with(
      "remote HTTPS connection failed: "));
  EXPECT_EQ(dialer.dialed, "");
}

// One openssl s_server presenting `cert_pem` with `key_pem`, and `chain_pem`
// after it when given, plus `extra` arguments.
class TlsServer {
 public:
  // A failed start is kept in failure_ and leaves process_ null, because gtest's fatal assertions
  // cannot be used in a constructor.
  TlsServer(const std::string& cert_pem, const std::string& chain_pem, const std::string& key_pem,
            const std::vector<std::string>& extra = {}) {
    testsupport::WriteAll(dir_.Join("cert.pem"), cert_pem);
    testsupport::WriteAll(dir_.Join("chain.pem"), chain_pem);
    testsupport::WriteAll(dir_.Join("key.pem"), key_pem);
    // The port is chosen by StartListening, so the command line is built inside the callback for
    // whatever port it passes.
    auto started = testsupport::StartListening("openssl s_server", Logfile(), [&](int port) {
      std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                       "-cert", dir_.Join("cert.pem"), "-key", dir_.Join("key.pem"), "-www", "-quiet"};
      // With an empty chain_pem the option is left out, and the client then receives the leaf
      // alone.
      if (!chain_pem.empty()) argv.insert(argv.end(), {"-cert_chain", dir_.Join("chain.pem")});
      argv.insert(argv.end(), extra.begin(), extra.end());
      return std::make_unique<testsupport::Process>(argv, Logfile());
    });
    if (!started.ok()) {
      failure_ = started.status().message();
      return;
    }
    port_ = started->port;
    process_ = std::move(started->process);
  }
  bool ready() const { return process_ != nullptr; }
  std::string Endpoint(const std::string& host = "127.0.0.1") const { return host + ":" + std::to_string(port_); }
  std::string Log() const { return failure_ + testsupport::ReadAll(Logfile()); }

 private:
  std::string Logfile() const { return dir_.Join("server.log"); }

  // Declared before process_ and therefore destroyed after it, so the process handle goes before
  // the directory holding its certificate, key and log.
  testsupport::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<testsupport::Process> process_;
  std::string failure_;
};

// Rows are filled by position, so field order matters. An empty expected list makes the validator
// check the endpoint's host instead, which is why that row's leaf carries the IP 127.0.0.1.
struct RemoteCase {
  const char* name;
  Spec leaf;
  bool send_intermediate;
  bool trust_root;
  std::vector<std::string> expected;
  std::string error_prefix;  // empty: success
  bool verify_chain = true;
};

TEST(RemoteValidator, ChecksPresentedChains) {
  // Expired rows use a window from 48 to 24 hours before this moment, well clear of small clock
  // differences.
  const auto now = core::Env::Default()->Now();
  RemoteCase cases[] = {
      {"valid", Spec{.dns = {"localhost", "a.example.com"}}, true, true, {"a.example.com"}, ""},
      {"valid, host name from endpoint", Spec{.dns = {"localhost"}, .ips = {"127.0.0.1"}}, true, true, {}, ""},
      {"expired", Spec{.dns = {"a.example.com"}, .not_before = now - std::chrono::hours(48),
                       .not_after = now - std::chrono::hours(24)},
       true, true, {"a.example.com"}, "证书当前不在有效期内："},
      {"wrong name", Spec{.dns = {"other.example.com"}}, true, true, {"a.example.com"},
       "证书不覆盖域名 a.example.com：x509: certificate is valid for other.example.com, not a.example.com"},
      {"leaf only", Spec{.dns = {"a.example.com"}}, false, true, {"a.example.com"}, "证书链校验失败："},
      {"untrusted root", Spec{.dns = {"a.example.com"}}, true, false, {"a.example.com"}, "证书链校验失败："},
      // Without the chain step (staging) only the trust is skipped.
      {"untrusted root, chain not verified", Spec{.dns = {"a.example.com"}}, true, false, {"a.example.com"}, "",
       false},
      {"leaf only, chain not verified", Spec{.dns = {"a.example.com"}}, false, false, {"a.example.com"}, "", false},
      {"wrong name, chain not verified", Spec{.dns = {"other.example.com"}}, true, false, {"a.example.com"},
       "证书不覆盖域名 a.example.com：", false},
      {"expired, chain not verified",
       Spec{.dns = {"a.example.com"}, .not_before = now - std::chrono::hours(48),
            .not_after = now - std::chrono::hours(24)},
       true, false, {"a.example.com"}, "证书当前不在有效期内：", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chain = testcerts::MakeChain(c.leaf.dns, c.leaf);
    TlsServer server(chain.leaf.cert_pem, c.send_intermediate ? chain.intermediate.cert_pem : "", chain.leaf.key_pem);
    ASSERT_TRUE(server.ready()) << server.Log();
    RemoteValidator v{.verify_chain = c.verify_chain};
    // The untrusted case uses the root of an unrelated, freshly made hierarchy. Leaving the pool
    // absent would select the system roots instead.
    v.roots = *CertPool::FromPEM(c.trust_root ? chain.root.cert_pem : testcerts::MakeChain({"x.com"}).root.cert_pem);
    auto r = v.ValidateHTTPS(kCtx, server.Endpoint(), c.expected);
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(r.ok()) << r.status().message();
      // The root is never sent, so the count is 2 for leaf plus intermediate and 1 for the leaf
      // alone.
      EXPECT_EQ(r->chain_length, c.send_intermediate ? 2 : 1);
      // Shows that the reported facts belong to the leaf and not to the intermediate.
      EXPECT_EQ(r->fingerprint_sha256, FingerprintSHA256(chain.leaf.cert.get()));
    } else {
      EXPECT_TRUE(r.status().message().starts_with(c.error_prefix)) << r.status().message();
    }
  }
}

// The default certificate covers only "localhost", so validation can succeed only if the client
// names sni.example.com in its handshake.
TEST(RemoteValidator, SendsServerNameIndication) {
  // s_server with -servername switches to the second certificate when the client names it.
  testsupport::TempDir dir;
  auto main_chain = testcerts::MakeChain({"localhost"});
  // Issued by the root itself: s_server sends no chain for its second certificate.
  auto sni = testcerts::Make(Spec{.dns = {"sni.example.com"}}, &main_chain.root);
  testsupport::WriteAll(dir.Join("c2.pem"), sni.cert_pem);
  testsupport::WriteAll(dir.Join("k2.pem"), sni.key_pem);
  const TlsServer server(main_chain.leaf.cert_pem, main_chain.intermediate.cert_pem, main_chain.leaf.key_pem,
                         {"-servername", "sni.example.com", "-cert2", dir.Join("c2.pem"), "-key2", dir.Join("k2.pem")});
  ASSERT_TRUE(server.ready()) << server.Log();

  // Connect to loopback, as DNS would resolve the name, still sending and checking it.
  RemoteValidator v{.roots = *CertPool::FromPEM(main_chain.root.cert_pem), .dial_address = server.Endpoint()};
  auto r = v.ValidateHTTPS(kCtx, "https://sni.example.com", {});
  ASSERT_TRUE(r.ok()) << r.status().message();
  // The list comes from the presented leaf; "localhost" here would mean the server had not
  // switched certificates.
  EXPECT_EQ(r->domains, std::vector<std::string>{"sni.example.com"});
}

TEST(RemoteValidator, SilentServerEndsAtDeadlineOrCancel) {
  // Listeners that accept but never speak TLS.
  const testsupport::SilentListener quiet;
  ASSERT_TRUE(quiet.ok());
  RemoteValidator v{.timeout = std::chrono::milliseconds(1)};
  auto r = v.ValidateHTTPS(kCtx, "127.0.0.1:" + std::to_string(quiet.port()), {"a.example.com"});
  // The error kind must survive the added message prefix, so callers can still tell a timeout from
  // other failures.
  EXPECT_TRUE(r.status().Has(core::ErrorKind::kDeadlineExceeded)) << r.status().message();
  EXPECT_TRUE(r.status().message().starts_with("remote HTTPS connection failed: "));

  // A second listener is needed because the first may still have the earlier connection queued;
  // accept would return that one and cancel too soon.
  const testsupport::SilentListener listener;
  ASSERT_TRUE(listener.ok());
  auto [ctx, cancel] = core::Context::WithCancel(kCtx);
  std::thread canceller([&, c = cancel] {
    const int conn = ::accept(listener.fd(), nullptr, nullptr);  // the validator connected: now cancel it
    // Cancelling comes before closing the connection, so the peer's hang-up cannot be what ends
    // the handshake first.
    c();
    if (conn >= 0) ::close(conn);
  });
  // Five minutes keeps the deadline out of play, leaving cancellation to end the call.
  RemoteValidator patient{.timeout = std::chrono::minutes(5)};
  auto cancelled = patient.ValidateHTTPS(ctx, "127.0.0.1:" + std::to_string(listener.port()), {"a.example.com"});
  ::shutdown(listener.fd(), SHUT_RDWR);  // frees the canceller had no connection come
  // The thread uses listener by reference, and destroying a std::thread that is still joinable
  // terminates the program.
  canceller.join();
  EXPECT_FALSE(cancelled.ok());
}

}  // namespace
}  // namespace kelpo::certificate
