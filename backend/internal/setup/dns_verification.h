// Verification sessions: a successful online test stores the credentials
// under a fresh secret reference and opens a short-lived session named by a
// random token; saving the DNS settings later must present that token with
// the same provider, test domain and reference, proving that exactly these
// credentials passed. Sessions live in memory only.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "backend/internal/core/env.h"
#include "backend/internal/dnsprovider/catalog.h"
#include "backend/internal/secretstore/views.h"
#include "backend/internal/setup/tester.h"

namespace kelpo::setup {

struct DNSVerificationInput {
  std::string provider_id;
  std::string test_domain;
  dnsprovider::Credentials credentials;
};

struct DNSVerificationResult {
  std::string credential_ref;
  std::string verification_token;
  core::TimePoint expires_at{};  // UTC
  DNSVerificationReport test_report;
};

struct DNSVerificationOutcome {
  DNSVerificationResult result;  // the report is there also when the test failed
  core::Status error;
  // The online test failed: the report shows the stages it reached.
  bool verification_error = false;
};

class DNSVerificationManager {
 public:
  static constexpr core::Duration kSessionLifetime = std::chrono::minutes(15);

  // `tester` and `secrets` must outlive the manager.
  DNSVerificationManager(const Tester* tester, secretstore::Putter* secrets, core::Env* env = core::Env::Default())
      : tester_(tester), secrets_(secrets), env_(env) {}

  DNSVerificationOutcome Verify(const core::Context& ctx, const DNSVerificationInput& input);
  // The session exists and matches; it stays.
  core::Status Check(const std::string& token, const std::string& provider_id, const std::string& credential_ref,
                     const std::string& test_domain);
  // As Check, and a matching session is used up.
  core::Status Consume(const std::string& token, const std::string& provider_id, const std::string& credential_ref,
                       const std::string& test_domain);
  // Ends every session naming `credential_ref`: its secret is being deleted,
  // so no later save may take the reference over.
  void Revoke(const std::string& credential_ref);

 private:
  struct Session {
    std::string provider_id;
    std::string test_domain;
    std::string credential_ref;
    core::TimePoint expires_at{};
  };
  core::Status Match(const std::string& token, const std::string& provider_id, const std::string& credential_ref,
                     const std::string& test_domain, bool consume);
  // Caller holds mu_.
  void DropExpired(core::TimePoint now);

  const Tester* tester_;
  secretstore::Putter* secrets_;
  core::Env* env_;
  std::mutex mu_;
  std::map<std::string, Session> sessions_;
};

}  // namespace kelpo::setup
