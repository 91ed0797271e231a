// The common shape of the DNS API clients: Present writes the dns-01 TXT
// record "_acme-challenge.<domain>" with the key authorisation's digest,
// CleanUp removes exactly that name and value (other values at the same
// name, such as a parallel challenge's, stay).
#pragma once

#include <optional>
#include <string>

#include "backend/internal/acme/challenge_provider.h"

namespace kelpo::dnsprovider {

class TXTRecordProvider : public acme::ChallengeProvider {
 public:
  explicit TXTRecordProvider(acme::PropagationTiming timing) : timing_(timing) {}

  core::Status Present(const core::Context& ctx, const std::string& domain, const std::string& token,
                       const std::string& key_auth) override;
  core::Status CleanUp(const core::Context& ctx, const std::string& domain, const std::string& token,
                       const std::string& key_auth) override;
  std::optional<acme::PropagationTiming> Timeout() const override { return timing_; }

  // `fqdn` is canonical (lower case, no trailing dot).
  virtual core::Status AddRecord(const core::Context& ctx, const std::string& fqdn, const std::string& value) = 0;
  virtual core::Status RemoveRecord(const core::Context& ctx, const std::string& fqdn, const std::string& value) = 0;

 private:
  acme::PropagationTiming timing_;
};

}  // namespace kelpo::dnsprovider
