/*
 * Reads certificate facts from the file store and asks the CA's ACME directory for renewal windows
 * and profiles. Inspect needs no network and yields the certificate ID that Window is later called
 * with. Window and Profiles both resolve an environment to a directory URL and build a short-lived
 * client on the shared HTTP client. The one thing that changes between calls is the map of
 * directories known to lack renewal information, guarded by the mutex.
 */
#include "backend/internal/certservice/renewal_info_source.h"

#include "backend/internal/acme/client.h"

namespace kelpo::certservice {

// own_http_ is declared before http_, so it is already built when http_ takes its pointer;
// swapping the two members would break that. A client passed in stays the caller's and must
// outlive this object.
ACMERenewalInfoSource::ACMERenewalInfoSource(certificate::FileStore store, acme::DirectoryURLs directories,
                                             httpclient::Client* http, core::Env* env)
    : store_(std::move(store)),
      directories_(std::move(directories)),
      own_http_(http == nullptr ? httpclient::NewClient() : nullptr),
      http_(http != nullptr ? http : own_http_.get()),
      env_(env != nullptr ? env : core::Env::Default()) {}

core::Result<CertificateFacts> ACMERenewalInfoSource::Inspect(const core::Context& ctx, const domain::Domain& d) {
  auto current = store_.LoadCurrent(ctx, d.name, d.certificate_type);
  if (!current.ok()) return current.status();
  CertificateFacts facts{"", current->first.not_before, current->first.not_after};
  // A certificate without an Authority Key Identifier has no renewal window.
  if (auto id = acme::CertificateID(current->second.certificate); id.ok()) facts.certificate_id = *id;
  return facts;
}

core::Result<std::optional<acme::RenewalInfo>> ACMERenewalInfoSource::Window(const core::Context& ctx,
                                                                             const domain::Domain& d,
                                                                             const std::string& certificate_id) {
  auto directory = directories_.For(d.acme_environment);
  if (!directory.ok()) return directory.status();
  {
    // The lock covers only the map lookup, so a slow request to one CA does not hold up other
    // callers.
    std::lock_guard<std::mutex> lock(mu_);
    auto known = without_ari_until_.find(*directory);
    if (known != without_ari_until_.end() && known->second > env_->Now()) return std::optional<acme::RenewalInfo>();
  }
  // Renewal information is an unauthenticated GET: no account key, no DNS.
  acme::Client client({.directory_url = *directory}, http_, env_, nullptr, nullptr);
  auto info = client.RenewalInformation(ctx, certificate_id);
  // Only a successful answer without a window is remembered. An error is returned but not stored,
  // so the next call asks again.
  if (info.ok() && !info->has_value()) {
    std::lock_guard<std::mutex> lock(mu_);
    without_ari_until_[*directory] = env_->Now() + acme::kDefaultRenewalInfoPoll;
  }
  return info;
}

core::Result<std::map<std::string, std::string>> ACMERenewalInfoSource::Profiles(const core::Context& ctx,
                                                                                 const std::string& environment) {
  auto directory = directories_.For(environment);
  if (!directory.ok()) return directory.status();
  acme::Client client({.directory_url = *directory}, http_, env_, nullptr, nullptr);
  auto profiles = client.Profiles(ctx);
  if (!profiles.ok()) return core::Status::Wrap("读取 ACME 证书配置失败：", profiles.status());
  return profiles;
}

}  // namespace kelpo::certservice
