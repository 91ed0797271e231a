// The scheduler's view of certificates and their CA: the facts of a domain's
// current certificate from the file store, and its renewal window from the
// ACME directory of the domain's environment (RFC 9773; no account needed).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "backend/internal/acme/directory_urls.h"
#include "backend/internal/certificate/file_store.h"
#include "backend/internal/certservice/collaborators.h"
#include "backend/internal/httpclient/client.h"

namespace kelpo::certservice {

class ACMERenewalInfoSource : public RenewalInfoSource {
 public:
  // `http` null: a libcurl client of its own. `env` gives the clock the
  // poll times are counted from.
  ACMERenewalInfoSource(certificate::FileStore store, acme::DirectoryURLs directories,
                        httpclient::Client* http = nullptr, core::Env* env = core::Env::Default());

  core::Result<CertificateFacts> Inspect(const core::Context& ctx, const domain::Domain& d) override;
  core::Result<std::optional<acme::RenewalInfo>> Window(const core::Context& ctx, const domain::Domain& d,
                                                        const std::string& certificate_id) override;
  // The profiles (name → description) the environment's directory lists,
  // for a domain's choice; empty when it lists none.
  core::Result<std::map<std::string, std::string>> Profiles(const core::Context& ctx, const std::string& environment);

 private:
  const certificate::FileStore store_;
  const acme::DirectoryURLs directories_;
  std::unique_ptr<httpclient::Client> own_http_;
  httpclient::Client* const http_;
  core::Env* const env_;
  // Directories found without renewal information, and until when that is
  // believed (so thousands of domains do not each fetch the directory).
  std::mutex mu_;
  std::map<std::string, core::TimePoint> without_ari_until_;
};

}  // namespace kelpo::certservice
