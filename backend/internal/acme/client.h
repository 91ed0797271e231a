// An RFC 8555 client for dns-01 issuance: directory, nonces (with the badNonce
// retry), request pacing, account registration, orders, authorizations,
// finalization and chain download, including alternate chains.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/internal/acme/challenge_provider.h"
#include "backend/internal/acme/dns.h"
#include "backend/internal/acme/jws.h"
#include "backend/internal/acme/key_types.h"
#include "backend/internal/acme/renewal_info.h"
#include "backend/internal/core/env.h"
#include "backend/internal/logging/logger.h"
#include "backend/internal/httpclient/client.h"

namespace kelpo::acme {

using namespace std::chrono_literals;

struct ClientOptions {
  std::string directory_url;
  double requests_per_second = 18;
  core::Duration certificate_timeout = 30s;  // wait for the order to turn valid after finalize
  core::Duration validation_timeout = 60s;   // wait for an authorization to turn valid
  core::Duration poll_interval = 1s;         // when the CA sends no Retry-After
  // Used when the provider reports no timing of its own.
  PropagationTiming default_propagation{60s, 2s};
  int max_bad_nonce_retries = 20;
  // Where a failed clean-up of a challenge record is reported; may be null.
  logging::Logger* logger = nullptr;
};

// The account as registered: its URL (the `kid`) and the CA's account object.
struct Registration {
  std::string account_url;
  nlohmann::json body = nlohmann::json::object();
};

// What a new order asks for beyond its names.
struct OrderOptions {
  // Certificate ID (RFC 9773) of the certificate this order renews; sent only
  // when the directory offers renewal information.
  std::string replaces;
  // ACME profile; empty: the CA's default. Must be one the directory lists.
  std::string profile;
  // The certificate key (key_types.h); empty: RSA 2048.
  std::string key_type;
};

struct CertificateResult {
  std::vector<std::string> domains;
  std::string certificate;         // leaf followed by the chain
  std::string issuer_certificate;  // the chain alone
  std::string private_key;         // PEM of the fresh key of the order's type
  std::string replaced;            // the certificate ID the order named, if any
};

class Client {
 public:
  // `http`, `env` and `dns` must outlive the client; `key` is the account key.
  Client(ClientOptions options, httpclient::Client* http, core::Env* env, TXTResolver* dns, EVP_PKEY* key);

  // Checks the account key and fetches the directory.
  core::Status Connect(const core::Context& ctx);
  // newAccount with the terms of service agreed; the returned URL is then used as `kid`.
  core::Result<Registration> Register(const core::Context& ctx, const std::string& email);
  // Uses an existing registration's URL for the following requests.
  void SetAccountURL(std::string url) { account_url_ = std::move(url); }

  core::Result<CertificateResult> Obtain(const core::Context& ctx, const std::vector<std::string>& names,
                                         ChallengeProvider* provider, const std::string& preferred_chain,
                                         const OrderOptions& order = {});

  // The suggested renewal window of a certificate (by its CertificateID);
  // nullopt when the directory offers no renewal information.
  core::Result<std::optional<RenewalInfo>> RenewalInformation(const core::Context& ctx, const std::string& cert_id);
  // The profiles the directory lists (name → description).
  core::Result<std::map<std::string, std::string>> Profiles(const core::Context& ctx);

 private:
  struct Directory {
    std::string new_nonce, new_account, new_order;
    std::string renewal_info;                     // empty: no ARI
    std::map<std::string, std::string> profiles;  // meta.profiles
  };
  core::Result<httpclient::Response> NewOrder(const core::Context& ctx, const nlohmann::json& identifiers,
                                              const OrderOptions& order, std::string* replaced);
  core::Status LoadDirectory(const core::Context& ctx);
  core::Status Pace(const core::Context& ctx);
  core::Result<httpclient::Response> Send(const core::Context& ctx, const std::string& method, const std::string& url,
                                  const std::string& content_type, const std::string& body);
  core::Result<std::string> Nonce(const core::Context& ctx);
  // A signed POST; an empty optional payload means POST-as-GET.
  core::Result<httpclient::Response> Post(const core::Context& ctx, const std::string& url,
                                  const std::optional<nlohmann::json>& payload);
  core::Result<nlohmann::json> PostJSON(const core::Context& ctx, const std::string& url,
                                        const std::optional<nlohmann::json>& payload);
  core::Status Authorize(const core::Context& ctx, const std::string& authz_url, ChallengeProvider* provider);
  core::Status WaitForRecord(const core::Context& ctx, const std::string& fqdn, const std::string& value,
                             const PropagationTiming& timing);
  core::Result<nlohmann::json> PollUntil(const core::Context& ctx, const std::string& url, core::Duration timeout,
                                         const std::string& what);
  core::Result<std::string> DownloadChain(const core::Context& ctx, const std::string& url,
                                          const std::string& preferred_chain);
  core::Duration RetryAfter(const httpclient::Response& response) const;

  ClientOptions options_;
  httpclient::Client* http_;
  core::Env* env_;
  TXTResolver* dns_;
  EVP_PKEY* key_;
  std::optional<Directory> directory_;
  std::vector<std::string> nonces_;
  std::optional<core::TimePoint> last_request_;
  std::string account_url_;
};

}  // namespace kelpo::acme
