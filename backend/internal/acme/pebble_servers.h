// Loopback peers for tests and benchmarks: pebble-challtestsrv (DNS with a
// management API) and Pebble (the ACME CA), on free ports in a temporary
// directory, with a freshly generated TLS certificate; stopped on destruction.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/internal/acme/challenge_provider.h"
#include "backend/internal/core/env.h"
#include "backend/internal/testsupport/testsupport.h"

namespace kelpo::acme::testing {

class PebbleServers {
 public:
  // `extra_env` entries like "PEBBLE_WFE_NONCEREJECT=50" go to Pebble.
  explicit PebbleServers(const std::vector<std::string>& extra_env = {});
  bool ok() const { return ok_; }
  // Why the pair did not start: each try's reason and the peers' own output.
  const std::string& failure() const { return failure_; }
  std::string DirectoryURL() const;
  std::string DNSResolver() const;  // host:port of challtestsrv's DNS
  const std::string& TLSCertFile() const { return tls_cert_; }
  std::string TLSKeyFile() const { return dir_.Join("key.pem"); }
  int ACMEPort() const { return acme_port_; }
  // An issuing root (0 is the default chain's), fetched from Pebble's management interface.
  std::string RootPEM(int index = 0) const;
  // challtestsrv management API: its base URL, and POST `path` with a JSON
  // body (an error unless it answered 200, saying why).
  std::string ManagementURL() const;
  core::Status Manage(const std::string& path, const std::string& json_body) const;
  // Makes `values` the TXT values at `name` (trailing dot optional): the
  // mirror of a DNS API's records in the DNS the tests query.
  core::Status SetTXT(const std::string& name, const std::vector<std::string>& values) const;
  const testsupport::TempDir& dir() const { return dir_; }

 private:
  testsupport::TempDir dir_;
  std::string tls_cert_;
  int acme_port_ = 0, mgmt_port_ = 0, dns_port_ = 0, chall_mgmt_port_ = 0;
  // One start on fresh ports; false (with failure_ extended) when a peer
  // did not come up, so the caller can try again.
  bool StartOnce(const std::vector<std::string>& extra_env, const std::string& key);

  std::unique_ptr<testsupport::Process> challtestsrv_, pebble_;
  bool ok_ = false;
  std::string failure_;
};

// Writes and clears the TXT record through challtestsrv; records each call.
class ChallTestSrvProvider : public ChallengeProvider {
 public:
  explicit ChallTestSrvProvider(const PebbleServers* servers, std::optional<PropagationTiming> timing = std::nullopt,
                                bool publish = true)
      : servers_(servers), timing_(timing), publish_(publish) {}
  core::Status Present(const core::Context& ctx, const std::string& domain, const std::string& token,
                       const std::string& key_auth) override;
  core::Status CleanUp(const core::Context& ctx, const std::string& domain, const std::string& token,
                       const std::string& key_auth) override;
  std::optional<PropagationTiming> Timeout() const override { return timing_; }

  std::vector<std::string> presented, cleaned;  // domains, in call order

 private:
  const PebbleServers* servers_;
  std::optional<PropagationTiming> timing_;
  bool publish_;
};

// The real clock with sleeps shortened, so polling and pacing cost no real waiting.
class ShortSleepEnv : public core::RealEnv {
 public:
  core::Status Sleep(const core::Context& ctx, core::Duration d) override;
  std::vector<core::Duration> requested;
};

}  // namespace kelpo::acme::testing
