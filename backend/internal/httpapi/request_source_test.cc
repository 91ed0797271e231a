// Where a request comes from: the local-operator check of the loopback-only
// routes, the client a trusted proxy names, and the proxy exposure warning.
#include "backend/internal/httpapi/request_source.h"

#include <gtest/gtest.h>

#include "backend/internal/httpapi/proxy_warning.h"
#include "backend/internal/testsupport/testsupport.h"

namespace kelpo::httpapi {
namespace {

// Method and target are the same for all cases, because the checks under test read only
// remote_addr, headers and tls. ParseTarget is called last, once the fields it works on are filled
// in.
Request From(const std::string& remote, Headers headers, bool tls = false) {
  Request req;
  req.method = "GET";
  req.target = "/api/v1/setup/status";
  req.remote_addr = remote;
  req.headers = std::move(headers);
  req.tls = tls;
  req.ParseTarget();
  return req;
}

TEST(CheckLocalOperator, OnlyThePlainLocalRequestPasses) {
  // Each row gives the peer address, the headers, whether the request came over TLS, and whether
  // it counts as local. Headers must keep repeated names, or the row with two Host headers would
  // not test what it says.
  const struct {
    std::string name, remote;
    Headers headers;
    bool tls;
    bool local;
  } cases[] = {
      {"curl to 127.0.0.1", "127.0.0.1:5000", {{"Host", "127.0.0.1:8080"}}, false, true},
      {"curl to localhost", "127.0.0.1:5000", {{"Host", "LocalHost:8080"}}, false, true},
      {"curl to [::1]", "[::1]:5000", {{"Host", "[::1]:8080"}}, false, true},
      {"anywhere in 127/8", "127.9.9.9:1", {{"Host", "127.0.0.2"}}, false, true},
      {"no Host at all", "127.0.0.1:5000", {}, false, true},
      {"desktop window as WebKitGTK sends it", "127.0.0.1:0", {{"Referer", "kelpo://app/"}}, false, true},
      {"desktop window with localhost origin", "127.0.0.1:0",
       {{"Host", "localhost"}, {"Origin", "http://localhost"}}, false, true},
      {"local browser page", "127.0.0.1:5000",
       {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8080"}}, false, true},
      {"default port written or not", "127.0.0.1:5000",
       {{"Host", "localhost:80"}, {"Origin", "http://localhost"}}, false, true},
      {"over TLS", "127.0.0.1:5000", {{"Host", "localhost:8443"}, {"Origin", "https://localhost:8443"}}, true, true},
      {"origin without Host names loopback", "127.0.0.1:5000", {{"Origin", "http://localhost:8080"}}, false, true},

      {"remote peer", "192.168.1.5:5000", {{"Host", "127.0.0.1:8080"}}, false, false},
      {"no peer", "", {{"Host", "127.0.0.1:8080"}}, false, false},
      {"peer named, not an address", "localhost:80", {}, false, false},
      {"Forwarded", "127.0.0.1:5000", {{"Host", "127.0.0.1"}, {"Forwarded", "for=203.0.113.9"}}, false, false},
      {"X-Forwarded-For", "127.0.0.1:5000", {{"Host", "127.0.0.1"}, {"X-Forwarded-For", "127.0.0.1"}}, false, false},
      {"X-Forwarded-Host", "127.0.0.1:5000", {{"Host", "127.0.0.1"}, {"X-Forwarded-Host", "localhost"}}, false, false},
      {"X-Forwarded-Proto", "127.0.0.1:5000", {{"Host", "127.0.0.1"}, {"X-Forwarded-Proto", "http"}}, false, false},
      {"x-forwarded-port in lower case", "127.0.0.1:5000", {{"Host", "127.0.0.1"}, {"x-forwarded-port", "80"}}, false,
       false},
      {"X-Real-IP", "127.0.0.1:5000", {{"Host", "127.0.0.1"}, {"X-Real-IP", "127.0.0.1"}}, false, false},
      {"empty forwarding header", "127.0.0.1:5000", {{"Host", "127.0.0.1"}, {"X-Forwarded-For", ""}}, false, false},
      {"rebound name", "127.0.0.1:5000", {{"Host", "evil.example.com:8080"}}, false, false},
      {"loopback-looking name", "127.0.0.1:5000", {{"Host", "127.0.0.1.evil.example.com"}}, false, false},
      {"localhost subdomain", "127.0.0.1:5000", {{"Host", "localhost.evil.example.com"}}, false, false},
      {"all addresses", "127.0.0.1:5000", {{"Host", "0.0.0.0:8080"}}, false, false},
      {"another IPv6 host", "[::1]:5000", {{"Host", "[::2]:8080"}}, false, false},
      {"IPv6 without brackets", "[::1]:5000", {{"Host", "::1"}}, false, false},
      {"port zero", "127.0.0.1:5000", {{"Host", "127.0.0.1:0"}}, false, false},
      {"port not a number", "127.0.0.1:5000", {{"Host", "127.0.0.1:http"}}, false, false},
      {"user info", "127.0.0.1:5000", {{"Host", "evil@localhost"}}, false, false},
      {"two Host headers", "127.0.0.1:5000", {{"Host", "localhost"}, {"Host", "evil.example.com"}}, false, false},
      {"foreign origin", "127.0.0.1:5000", {{"Host", "127.0.0.1:8080"}, {"Origin", "http://evil.example.com"}}, false,
       false},
      {"opaque origin", "127.0.0.1:5000", {{"Host", "127.0.0.1:8080"}, {"Origin", "null"}}, false, false},
      {"other local port", "127.0.0.1:5000", {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:9999"}}, false,
       false},
      {"other local name", "127.0.0.1:5000", {{"Host", "127.0.0.1:8080"}, {"Origin", "http://localhost:8080"}}, false,
       false},
      {"https origin over http", "127.0.0.1:5000",
       {{"Host", "localhost:8080"}, {"Origin", "https://localhost:8080"}}, false, false},
      {"http origin over TLS", "127.0.0.1:5000", {{"Host", "localhost:8443"}, {"Origin", "http://localhost:8443"}},
       true, false},
      {"foreign origin without Host", "127.0.0.1:5000", {{"Origin", "http://evil.example.com"}}, false, false},
  };
  for (const auto& c : cases) {
    // The rule argument is left at its default, so the Origin is judged here too and not left to
    // the caller.
    const core::Status s = CheckLocalOperator(From(c.remote, c.headers, c.tls));
    // EXPECT lets the loop go on after a mismatch, so one run shows every failing row; the printed
    // message tells which check refused the request.
    EXPECT_EQ(s.ok(), c.local) << c.name << ": " << s.message();
  }
}

// The 5000-byte Host has no port and is not loopback, so it is refused with its own text as the
// quoted value. Refused cuts that value to 200 bytes; with the 36 bytes of the Chinese reason
// before it the message has 236, well under the bound of 400.
TEST(CheckLocalOperator, RefusalSaysWhyWithoutQuotingMuch) {
  const core::Status s = CheckLocalOperator(From("127.0.0.1:1", {{"Host", std::string(5000, 'a')}}));
  // ASSERT ends the test here, since the message checks below say nothing about a request that
  // passed.
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.message().find("请求主机名不是本机地址"), std::string::npos);
  EXPECT_LT(s.message().size(), 400u);
  // For a forwarding header the message quotes the header's name and not its value, so the log
  // shows which header caused the refusal.
  EXPECT_NE(CheckLocalOperator(From("127.0.0.1:1", {{"X-Real-IP", "1.2.3.4"}})).message().find("X-Real-IP"),
            std::string::npos);
}

TEST(ViewClient, ForwardedHeadersOnlyFromTheProxyOnThisMachine) {
  // The columns up to tls are input; address, https and forwarded are the expected view.
  const struct {
    std::string name, mode, remote;
    Headers headers;
    bool tls;
    std::string address;
    bool https, forwarded;
  } cases[] = {
      {"direct mode ignores them", "direct", "127.0.0.1:5000",
       {{"X-Forwarded-For", "203.0.113.9"}, {"X-Forwarded-Proto", "https"}}, false, "127.0.0.1", false, false},
      {"proxy on loopback", "proxy", "127.0.0.1:5000",
       {{"X-Forwarded-For", "198.51.100.1, 203.0.113.9"}, {"X-Forwarded-Proto", "HTTPS, http"}}, false,
       "203.0.113.9", true, true},
      {"right-most entry of the last header", "proxy", "127.0.0.1:5000",
       {{"X-Forwarded-For", "192.0.2.1"}, {"X-Forwarded-For", "192.0.2.2 , 203.0.113.9 "}}, false, "203.0.113.9",
       false, true},
      {"remote peer writing them", "proxy", "10.0.0.8:5000",
       {{"X-Forwarded-For", "127.0.0.1"}, {"X-Forwarded-Proto", "https"}}, false, "10.0.0.8", false, false},
      {"no X-Forwarded-For", "proxy", "127.0.0.1:5000", {{"X-Forwarded-Proto", "https"}}, false, "127.0.0.1", true,
       false},
      {"not an address", "proxy", "127.0.0.1:5000", {{"X-Forwarded-For", "1.2.3.4, unknown"}}, false, "127.0.0.1",
       false, false},
      {"address with port", "proxy", "127.0.0.1:5000", {{"X-Forwarded-For", "203.0.113.9:4711"}}, false,
       "203.0.113.9", false, true},
      {"IPv6 through an IPv6 loopback", "proxy", "[::1]:5000", {{"X-Forwarded-For", "[2001:DB8::7]:443"}}, false,
       "2001:db8::7", false, true},
      {"TLS at the listener", "proxy", "127.0.0.1:5000", {}, true, "127.0.0.1", true, false},
      {"no peer", "proxy", "", {{"X-Forwarded-For", "203.0.113.9"}}, false, "unknown", false, false},
  };
  for (const auto& c : cases) {
    // The mode is passed per row, because the same headers from the same peer must count in
    // "proxy" mode and be ignored in "direct" mode.
    const ClientView v = ViewClient(From(c.remote, c.headers, c.tls), c.mode);
    EXPECT_EQ(v.address, c.address) << c.name;
    EXPECT_EQ(v.https, c.https) << c.name;
    // Checked apart from https, as the two change independently: without X-Forwarded-For the
    // request can still be HTTPS while the address remains the peer's and forwarded stays false.
    EXPECT_EQ(v.forwarded, c.forwarded) << c.name;
  }
}

// A warning needs three things at once: proxy mode, no complete pair of TLS files, and a host that
// is not loopback. The rows without a warning each take away one of these. The empty host must
// warn, as it listens on every address.
TEST(ProxyExposureWarning, OnlyForAPlainPortReachableFromOutside) {
  // Has to live until the last loop is done, because ProxyExposureWarning looks at the disk on
  // each call.
  testsupport::TempDir tmp;
  const std::string cert = tmp.Join("cert.pem"), key = tmp.Join("key.pem");
  // One letter is enough content: the code asks only whether a regular file exists and does not
  // read it. The row with "missing.pem" relies on that name not being written here.
  testsupport::WriteAll(cert, "c");
  testsupport::WriteAll(key, "k");
  const struct {
    std::string name, mode, host, cert, key;
    bool warns;
  } cases[] = {
      {"proxy on every address", "proxy", "0.0.0.0", "", "", true},
      {"proxy on an empty host", "proxy", "", "", "", true},
      {"proxy on a LAN address", "proxy", "192.168.1.10", "", "", true},
      {"proxy with one TLS file missing", "proxy", "0.0.0.0", cert, tmp.Join("missing.pem"), true},
      {"proxy with a directory for a file", "proxy", "0.0.0.0", tmp.path(), key, true},
      {"proxy on loopback", "proxy", "127.0.0.1", "", "", false},
      {"proxy on localhost", "proxy", "localhost", "", "", false},
      {"proxy on IPv6 loopback", "proxy", "::1", "", "", false},
      {"proxy with TLS files", "proxy", "0.0.0.0", cert, key, false},
      {"direct", "direct", "0.0.0.0", "", "", false},
  };
  for (const auto& c : cases) {
    // Starting from the defaults for each row keeps settings from leaking into the next one; the
    // four fields set below are the ones the warning depends on.
    config::Config cfg = config::Default(tmp.path());
    cfg.server.https_mode = c.mode;
    cfg.server.host = c.host;
    cfg.server.tls_cert = c.cert;
    cfg.server.tls_key = c.key;
    const std::optional<std::string> w = ProxyExposureWarning(cfg);
    EXPECT_EQ(w.has_value(), c.warns) << c.name;
    // Guards the dereference, since the EXPECT above does not stop the test when a warning is
    // missing. The full line is compared, so a change of wording in proxy_warning.cc has to be
    // made here too.
    if (w) {
      EXPECT_EQ(*w, "监听地址不是本机回环地址且未启用 TLS，绕过反向代理直接访问此端口的请求不受代理保护");
    }
  }
}

}  // namespace
}  // namespace kelpo::httpapi
