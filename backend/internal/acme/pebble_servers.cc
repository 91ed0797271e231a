/*
 * Runs a DNS server and an ACME CA as child processes and drives them over HTTP. The constructor
 * makes one TLS certificate, then tries up to three starts; each start brings up the DNS server
 * first, because the CA is given its address for validation lookups. The accessors build loopback
 * URLs from the ports of the latest start, so they are meaningful once ok() is true. The challenge
 * provider publishes and clears TXT records through the same management call that tests can use
 * directly, which is how a challenge answer reaches the CA.
 */
#include "backend/internal/acme/pebble_servers.h"

#include "backend/internal/httpclient/client.h"

#include <chrono>

#include "backend/internal/acme/jws.h"

namespace kelpo::acme::testing {

using core::Status;
using testsupport::Quote;

namespace {
std::string Loopback(int port) { return "127.0.0.1:" + std::to_string(port); }
}  // namespace

PebbleServers::PebbleServers(const std::vector<std::string>& extra_env) {
  tls_cert_ = dir_.Join("cert.pem");
  const std::string key = dir_.Join("key.pem");
  auto gen = testsupport::RunShell(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + Quote(key) + " -out " +
      Quote(tls_cert_) + " -days 30 -subj /CN=localhost -addext 'subjectAltName=DNS:localhost,IP:127.0.0.1' 2>&1");
  if (gen.exit_code != 0) {
    failure_ = "openssl: " + gen.output;
    return;
  }
  // A port found free can be taken by another test before the peer binds
  // it: the peer then exits, and a second start on fresh ports succeeds.
  for (int attempt = 0; attempt < 3 && !ok_; ++attempt) ok_ = StartOnce(extra_env, key);
}

bool PebbleServers::StartOnce(const std::vector<std::string>& extra_env, const std::string& key) {
  // On a retry the previous attempt's processes go first, the CA before the DNS server it queries,
  // and only then are new ports chosen.
  pebble_.reset();
  challtestsrv_.reset();
  acme_port_ = testsupport::FreePort();
  mgmt_port_ = testsupport::FreePort();
  dns_port_ = testsupport::FreeTCPAndUDPPort();
  chall_mgmt_port_ = testsupport::FreePort();
  const int http_port = testsupport::FreePort(), tls_port = testsupport::FreePort();
  // The two validation ports only fill in Pebble's configuration: challtestsrv is started below
  // with its HTTP and TLS challenge servers switched off by empty addresses, leaving dns-01.
  testsupport::WriteAll(dir_.Join("pebble.json"),
                        R"({"pebble": {"listenAddress": ")" + Loopback(acme_port_) +
                            R"(", "managementListenAddress": ")" + Loopback(mgmt_port_) + R"(", "certificate": ")" +
                            tls_cert_ + R"(", "privateKey": ")" + key + R"(", "httpPort": )" +
                            std::to_string(http_port) + R"(, "tlsPort": )" + std::to_string(tls_port) +
                            R"(, "ocspResponderURL": "", "externalAccountBindingRequired": false}})");
  const std::string chall_log = dir_.Join("challtestsrv.log"), pebble_log = dir_.Join("pebble.log");
  challtestsrv_ = std::make_unique<testsupport::Process>(
      std::vector<std::string>{"pebble-challtestsrv", "-dns01", Loopback(dns_port_), "-http01", "", "-https01", "",
                               "-tlsalpn01", "", "-management", Loopback(chall_mgmt_port_), "-defaultIPv4",
                               "127.0.0.1", "-defaultIPv6", ""},
      chall_log);
  // Its DNS must answer over UDP, as every resolver asks it: challtestsrv
  // only logs a UDP port it could not bind and serves on over TCP.
  if (!testsupport::WaitForPort(chall_mgmt_port_, *challtestsrv_) ||
      !testsupport::WaitForPort(dns_port_, *challtestsrv_) ||
      !testsupport::WaitForUDPDNS(dns_port_, *challtestsrv_)) {
    // Text is appended, so after three failed tries all three reasons can be read. A later
    // successful try leaves the earlier text in place, which is why ok() and not an empty failure_
    // tells whether the pair runs.
    failure_ += "pebble-challtestsrv did not start; its output ends:\n" + testsupport::Tail(chall_log) + "\n";
    return false;
  }
  // The env command takes NAME=value words up to the first word without an equals sign, which it
  // runs. The extra entries must therefore come before "pebble"; being later than the built-in
  // setting, they also win over it when they name the same variable.
  std::vector<std::string> argv{"env", "PEBBLE_VA_NOSLEEP=1"};
  argv.insert(argv.end(), extra_env.begin(), extra_env.end());
  for (const char* arg : {"pebble", "-config"}) argv.emplace_back(arg);
  argv.push_back(dir_.Join("pebble.json"));
  argv.push_back("-dnsserver");
  argv.push_back(Loopback(dns_port_));
  pebble_ = std::make_unique<testsupport::Process>(argv, pebble_log);
  if (!testsupport::WaitForPort(acme_port_, *pebble_) || !testsupport::WaitForPort(mgmt_port_, *pebble_)) {
    failure_ += "pebble did not start; its output ends:\n" + testsupport::Tail(pebble_log) + "\n";
    return false;
  }
  return true;
}

std::string PebbleServers::DirectoryURL() const { return "https://" + Loopback(acme_port_) + "/dir"; }
std::string PebbleServers::DNSResolver() const { return Loopback(dns_port_); }
std::string PebbleServers::ManagementURL() const { return "http://" + Loopback(chall_mgmt_port_); }

std::string PebbleServers::RootPEM(int index) const {
  // The management interface uses the generated certificate too, so it has to be the trusted CA
  // here. A failed request gives an empty string.
  auto http = httpclient::NewClient({.ca_file = tls_cert_});
  auto r = http->Do(core::Context::Background(),
                    {.url = "https://" + Loopback(mgmt_port_) + "/roots/" + std::to_string(index)});
  return r.ok() ? r->body : std::string();
}

core::Status PebbleServers::Manage(const std::string& path, const std::string& json_body) const {
  auto http = httpclient::NewClient();
  auto r = http->Do(core::Context::Background(), {.method = "POST",
                                                  .url = ManagementURL() + path,
                                                  .headers = {{"Content-Type", "application/json"}},
                                                  .body = json_body});
  if (!r.ok()) return core::Status::Wrap("challtestsrv " + path + ": ", r.status());
  if (r->status != 200) {
    return core::Status::Error("challtestsrv " + path + ": HTTP " + std::to_string(r->status) + " " + r->body);
  }
  return core::Status::OK();
}

core::Status PebbleServers::SetTXT(const std::string& name, const std::vector<std::string>& values) const {
  // The server's records are keyed by absolute names, so "a.example.com" becomes "a.example.com."
  // before use. Clearing comes first because set-txt adds a value beside those already there; an
  // empty list thus leaves the name without TXT values.
  const std::string host = name.ends_with(".") ? name : name + ".";
  KELPO_RETURN_IF_ERROR(Manage("/clear-txt", nlohmann::json{{"host", host}}.dump()));
  for (const std::string& v : values) {
    KELPO_RETURN_IF_ERROR(Manage("/set-txt", nlohmann::json{{"host", host}, {"value", v}}.dump()));
  }
  return core::Status::OK();
}

core::Status ChallTestSrvProvider::Present(const core::Context&, const std::string& domain, const std::string&,
                                           const std::string& key_auth) {
  // Recorded before the publish check, so a test can count the call even when publishing is
  // switched off or the request fails.
  presented.push_back(domain);
  if (!publish_) return core::Status::OK();
  const nlohmann::json body{{"host", "_acme-challenge." + domain + "."}, {"value", DNS01Value(key_auth)}};
  if (Status s = servers_->Manage("/set-txt", body.dump()); !s.ok()) {
    return Status::Wrap("写入测试 TXT 记录失败：", s);
  }
  return core::Status::OK();
}

core::Status ChallTestSrvProvider::CleanUp(const core::Context&, const std::string& domain, const std::string&,
                                           const std::string&) {
  cleaned.push_back(domain);
  // Clearing removes all TXT values at the name, whichever key authorization they came from. It is
  // done even when publishing is switched off.
  const nlohmann::json body{{"host", "_acme-challenge." + domain + "."}};
  if (Status s = servers_->Manage("/clear-txt", body.dump()); !s.ok()) {
    return Status::Wrap("清理测试 TXT 记录失败：", s);
  }
  return core::Status::OK();
}

core::Status ShortSleepEnv::Sleep(const core::Context& ctx, core::Duration d) {
  // The full duration is recorded and only the real wait is cut to 20 ms, so a test can still
  // check what was asked for: a 5 s request is stored as 5 s and sleeps 20 ms, while a 5 ms one
  // sleeps 5 ms.
  requested.push_back(d);
  return RealEnv::Sleep(ctx, std::min<core::Duration>(d, std::chrono::milliseconds(20)));
}

}  // namespace kelpo::acme::testing
