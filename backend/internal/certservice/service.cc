/*
 * Issues, imports, checks and restores the certificates of configured domains. A certificate with
 * its key comes from an ACME issuer, from files or from the versioned store, and is matched
 * against the names wanted before it is saved or restored. Issue and Import then record the status
 * and expiry in the repository, Issue passing through "issuing" to "valid" or "failed".
 * IssueForSetup shares the ACME step but works from its request alone, without a domain record.
 * The operations are const and share the dependencies and one replaceable configuration, of which
 * each issuing call takes a single snapshot.
 */
#include "backend/internal/certservice/service.h"

#include "backend/internal/certificate/names.h"
#include "backend/internal/certificate/resource.h"
#include "backend/internal/core/atomic_file.h"
#include "backend/internal/core/paths.h"
#include "backend/internal/core/text.h"

namespace kelpo::certservice {
namespace {

using core::Status;

// The one verification state of the DNS settings with which Issue goes ahead.
constexpr char kVerified[] = "verified";

// "<first>；<label>：<second>": both failures in one message, the second
// one inspectable as the cause.
Status Both(const Status& first, const std::string& label, const Status& second) {
  return Status::Wrap(first.message() + "；" + label + "：", second);
}

// Looks at the first entry only. An absent or empty list gives an empty string, and so does a
// first entry that is blank; later entries are not tried.
std::string FirstRecipient(const config::NotificationConfig& n) {
  if (!n.recipients || n.recipients->empty()) return "";
  return core::TrimSpace(n.recipients->front());
}

}  // namespace

// For a SAN domain the list alone counts: the name of the domain is not added, so it must be in
// the list to be covered. Other types ask for exactly their own name.
core::Result<std::vector<std::string>> RequestedDomains(const domain::Domain& d) {
  if (d.certificate_type == domain::kTypeSAN) return certificate::NormalizeDomains(d.sans);
  return certificate::NormalizeDomains({d.name});
}

// The label opens the error message, so the user learns which of several paths was wrong.
core::Result<std::string> CleanInputPath(std::string_view value, std::string_view label) {
  const std::string trimmed = core::TrimSpace(value);
  if (trimmed.empty()) return Status::Error(std::string(label) + "不能为空", core::ErrorKind::kInvalidArgument);
  std::string cleaned = core::CleanPath(trimmed);
  // Input such as "." names the working directory rather than a file, and is refused just like a
  // blank value.
  if (cleaned == ".") return Status::Error(std::string(label) + "路径无效", core::ErrorKind::kInvalidArgument);
  return cleaned;
}

Service::Service(config::Config cfg, ServiceDeps deps) : config_(std::move(cfg)), deps_(std::move(deps)) {}

// Replaces the configuration as a whole. An operation that already took its snapshot finishes with
// the old one, so it never sees half of each.
void Service::UpdateConfig(config::Config cfg, std::function<void()> released) {
  config_.Replace(std::move(cfg), std::move(released));
}

// Falls back to the default environment when none was injected, which lets tests bring their own
// clock.
core::Env* Service::Env() const { return deps_.env != nullptr ? deps_.env : core::Env::Default(); }

// Trims the ID and puts one common message in front of repository errors, keeping the original
// status as the cause.
core::Result<domain::Domain> Service::LoadDomain(const core::Context& ctx, const std::string& domain_id) const {
  auto d = deps_.repository->GetByID(ctx, core::TrimSpace(domain_id));
  if (!d.ok()) return Status::Wrap("读取域名配置失败：", d.status());
  return d;
}

// Everything that can be refused from the record and the settings is checked before the first
// status write, so a rejected request leaves the domain as it was. After that write, each outcome
// of ObtainAndSave is followed by an attempt to record "valid" or "failed".
core::Result<IssueResult> Service::Issue(const core::Context& ctx, const std::string& domain_id) const {
  if (deps_.repository == nullptr || deps_.credentials == nullptr || deps_.providers == nullptr ||
      deps_.accounts == nullptr || !deps_.new_issuer) {
    return Status::Error("证书申请服务未初始化");
  }
  const std::string id = core::TrimSpace(domain_id);
  if (id.empty()) return Status::Error("域名 ID 不能为空", core::ErrorKind::kInvalidArgument);
  auto d = LoadDomain(ctx, id);
  if (!d.ok()) return d.status();
  auto names = RequestedDomains(*d);
  if (!names.ok()) return names.status();

  // One configuration for the whole operation, even if settings change meanwhile.
  const std::shared_ptr<const config::Config> cfg = config_.Get();
  // One credential set per installation, bound to the configured provider.
  const std::string configured = core::ToLower(core::TrimSpace(cfg->dns.provider));
  std::string provider = core::ToLower(core::TrimSpace(d->dns_provider));
  // A domain without a provider of its own uses the configured one.
  if (provider.empty()) provider = configured;
  if (provider.empty() || core::IsBlank(cfg->dns.credential_ref)) {
    return Status::Error("DNS Provider 或凭据引用未配置");
  }
  // Only one set of credentials exists, so a domain naming another provider cannot be served. Both
  // sides are trimmed and lowercased first: " ABC " on the domain matches a configured "abc". An
  // empty configured provider accepts the one the domain names.
  if (!configured.empty() && configured != provider) {
    return Status::Error("域名配置的 DNS Provider " + provider + " 尚未绑定独立凭据，当前初始化凭据属于 " + configured);
  }
  if (cfg->dns.verification_state != kVerified) return Status::Error("DNS API 尚未通过验证");

  // The expiry is passed back unchanged, because the certificate in use is still the old one while
  // the new one is being obtained.
  if (Status s = deps_.repository->UpdateCertificateState(ctx, d->id, domain::kStatusIssuing, d->expires_at);
      !s.ok()) {
    return Status::Wrap("更新证书申请状态失败：", s);
  }
  // State writes from here on must land even when the request was cancelled,
  // or the domain would stay "issuing" (which renewal skips) for good.
  const core::Context keep = core::Context::WithoutCancel(ctx);
  // Runs under the caller's context, so that a cancelled request can still stop the slow part.
  // Only the bookkeeping around it uses the detached one.
  auto saved = ObtainAndSave(ctx, *cfg, *d, *names, provider);
  if (!saved.ok()) {
    // Keeps the old expiry, as there is no new certificate to take one from.
    const Status marked = deps_.repository->UpdateCertificateState(keep, d->id, domain::kStatusFailed, d->expires_at);
    // The repository error must not hide why the issuance failed, so both are reported.
    if (!marked.ok()) return Both(saved.status(), "更新失败状态时发生错误", marked);
    return saved.status();
  }
  // The expiry comes from the saved certificate, so the record follows what the store now holds.
  // If this write fails, the message says that the certificate itself was saved.
  if (Status s = deps_.repository->UpdateCertificateState(keep, d->id, domain::kStatusValid, saved->not_after);
      !s.ok()) {
    return Status::Wrap("证书已保存，但更新域名状态失败：", s);
  }
  return IssueResult{d->id, *names, *saved};
}

// Goes from credentials to provider, account, ACME order, checks and store, and stops at the first
// error. The store is written last, so a certificate that fails a check never replaces the current
// one.
core::Result<certificate::SavedResource> Service::ObtainAndSave(const core::Context& ctx, const config::Config& cfg,
                                                                const domain::Domain& d,
                                                                const std::vector<std::string>& names,
                                                                const std::string& provider_id) const {
  auto credentials = deps_.credentials->Get(ctx, core::TrimSpace(cfg.dns.credential_ref));
  if (!credentials.ok()) return Status::Wrap("读取 DNS 凭据失败：", credentials.status());
  auto provider = deps_.providers->Create(provider_id, *credentials);
  if (!provider.ok()) return Status::Wrap("创建 DNS Provider 失败：", provider.status());

  std::string email = core::TrimSpace(cfg.acme.account_email);
  // Without an account address the first notification recipient is used. If that is missing too,
  // the address stays empty, and both the account lookup and the order receive it that way.
  if (email.empty()) email = FirstRecipient(cfg.notification);
  auto account = deps_.accounts->LoadOrCreate(ctx, d.acme_environment, email);
  if (!account.ok()) return account.status();
  acme::ObtainRequest request{names, email, d.acme_environment, deps_.preferred_chain};
  // Tells the CA which certificate this order succeeds. It has to be looked up before SaveForType
  // below, after which the current certificate would be the new one.
  if (cfg.acme.ari_enabled) request.replaces = ReplacedCertificateID(ctx, d);
  request.profile = d.acme_profile;
  request.key_type = d.key_type;
  // Without a prefix, an error from saving the account is returned as it is.
  auto obtained = Obtain(ctx, &*account, provider->get(), request, nullptr);
  if (!obtained.ok()) return obtained.status();

  auto resource = certificate::ValidateResourceForDomains(names, std::move(*obtained), Env());
  if (!resource.ok()) return resource.status();
  // Unlike the check before it, this one is told the ACME environment. The macro returns on an
  // error, so the store is not touched.
  KELPO_RETURN_IF_ERROR(certificate::ValidateIssuedResource(ctx, names, *resource, d.acme_environment));
  auto saved = deps_.store.SaveForType(ctx, d.name, d.certificate_type, *resource);
  if (!saved.ok()) return Status::Wrap("保存证书文件失败：", saved.status());
  return saved;
}

// Best effort: a first issuance has nothing to replace, and a current certificate that cannot be
// loaded or identified must not block a new one. Both give an empty ID, and the order goes ahead
// without a predecessor.
std::string Service::ReplacedCertificateID(const core::Context& ctx, const domain::Domain& d) const {
  auto current = deps_.store.LoadCurrent(ctx, d.name, d.certificate_type);
  if (!current.ok()) return {};
  auto id = acme::CertificateID(current->second.certificate);
  return id.ok() ? *id : std::string();
}

// Shared by Issue and IssueForSetup. Runs the order and then stores the account whatever the
// order's outcome, and save_prefix only changes how a failure of that last step is worded.
core::Result<certificate::Resource> Service::Obtain(const core::Context& ctx, acme::AccountUser* account,
                                                    acme::ChallengeProvider* provider,
                                                    const acme::ObtainRequest& request,
                                                    const char* save_prefix) const {
  const std::string& environment = request.environment;
  // The issuer lives for this call only. The account and the provider belong to the caller and
  // must stay alive until it returns.
  std::unique_ptr<acme::Issuer> issuer = deps_.new_issuer(account, provider, environment);
  // A factory that returns null becomes an ordinary error here instead of an early return, so the
  // account is still saved below.
  core::Result<certificate::Resource> resource =
      issuer ? issuer->Obtain(ctx, request)
             : core::Result<certificate::Resource>(Status::Error("创建 ACME 签发器失败"));
  // The account may hold a registration made just now: keep it even when the
  // request was cancelled, or the next issuance would register again.
  const Status saved = deps_.accounts->Save(core::Context::WithoutCancel(ctx), environment, account);
  // When both steps failed, the order's error comes first and the account error is attached as its
  // cause.
  if (!resource.ok() && !saved.ok()) return Both(resource.status(), "保存 ACME 账户状态失败", saved);
  // A failed account save fails the whole call, even when the order succeeded.
  if (!saved.ok()) return save_prefix != nullptr ? Status::Wrap(save_prefix, saved) : saved;
  return resource;
}

// Issues the certificate for the initial setup. The provider, credentials and target folders come
// from the request, and since there is no domain record, no status is written. Messages have their
// own wording so that the user can tell them from those of a normal issuance.
core::Result<certificate::SavedResource> Service::IssueForSetup(const core::Context& ctx,
                                                                const SetupCertificateRequest& request) const {
  if (deps_.credentials == nullptr || deps_.providers == nullptr || deps_.accounts == nullptr || !deps_.new_issuer) {
    return Status::Error("初始化证书申请服务未初始化");
  }
  auto names = certificate::NormalizeDomains(request.domains);
  if (!names.ok()) return names.status();
  const std::string type = core::ToLower(core::TrimSpace(request.certificate_type));
  // Compared after trimming and lowercasing, so "SAN" passes when the constant is lowercase, while
  // an unknown type stops here, before credentials are read or an order is placed.
  if (type != domain::kTypeSingle && type != domain::kTypeWildcard && type != domain::kTypeSAN) {
    return Status::Error("初始化证书类型无效：" + type, core::ErrorKind::kInvalidArgument);
  }
  const std::string provider_id = core::ToLower(core::TrimSpace(request.provider_id));
  const std::string reference = core::TrimSpace(request.credential_ref);
  if (provider_id.empty() || reference.empty()) return Status::Error("初始化证书的 DNS Provider 或凭据引用未配置");
  const std::shared_ptr<const config::Config> cfg = config_.Get();
  std::string environment = core::ToLower(core::TrimSpace(request.environment));
  // The request wins over the settings, and staging is the last resort, so a missing choice does
  // not end up at the production CA.
  if (environment.empty()) environment = cfg->acme.environment;
  if (environment.empty()) environment = domain::kStaging;

  auto credentials = deps_.credentials->Get(ctx, reference);
  if (!credentials.ok()) return Status::Wrap("读取初始化证书 DNS 凭据失败：", credentials.status());
  auto provider = deps_.providers->Create(provider_id, *credentials);
  if (!provider.ok()) return Status::Wrap("创建初始化证书 DNS Provider 失败：", provider.status());
  std::string email = core::TrimSpace(request.account_email);
  // Unlike in Issue, the notification recipients are not consulted, and the address may stay
  // empty.
  if (email.empty()) email = core::TrimSpace(cfg->acme.account_email);
  auto account = deps_.accounts->LoadOrCreate(ctx, environment, email);
  if (!account.ok()) return Status::Wrap("读取 ACME 账户失败：", account.status());
  // Only the names, address, environment and chain are set. No predecessor, profile or key type is
  // passed, so these keep their defaults.
  auto obtained = Obtain(ctx, &*account, provider->get(),
                         acme::ObtainRequest{*names, email, environment, deps_.preferred_chain},
                         "保存 ACME 账户状态失败：");
  if (!obtained.ok()) return obtained.status();

  auto resource = certificate::ValidateResourceForDomains(*names, std::move(*obtained), Env());
  if (!resource.ok()) return Status::Wrap("初始化证书校验失败：", resource.status());
  KELPO_RETURN_IF_ERROR(certificate::ValidateIssuedResource(ctx, *names, *resource, environment));
  // Writes below the folders named in the request, not those of the service's own store, and
  // shares only its environment.
  const certificate::FileStore store{request.certificate_root, request.backup_root, deps_.store.env};
  // The first normalised name stands in for the domain name under which the other methods save.
  auto saved = store.SaveForType(ctx, names->front(), type, *resource);
  if (!saved.ok()) return Status::Wrap("保存初始化证书失败：", saved.status());
  return saved;
}

// Takes a certificate from files the user names. All files are read and checked before the store
// is written, and no "issuing" or "failed" status is set, so a failed read or check leaves both
// the record and the current certificate alone.
core::Result<IssueResult> Service::Import(const core::Context& ctx, const ImportRequest& request) const {
  if (deps_.repository == nullptr) return Status::Error("证书导入服务未初始化");
  auto d = LoadDomain(ctx, request.domain_id);
  if (!d.ok()) return d.status();
  auto cert_path = CleanInputPath(request.certificate, "证书文件");
  if (!cert_path.ok()) return cert_path.status();
  auto key_path = CleanInputPath(request.private_key, "私钥文件");
  if (!key_path.ok()) return key_path.status();
  auto cert = core::ReadFile(*cert_path);
  if (!cert.ok()) return Status::Wrap("读取证书文件失败：", cert.status());
  auto key = core::ReadFile(*key_path);
  if (!key.ok()) return Status::Wrap("读取私钥文件失败：", key.status());
  std::string issuer;
  // The issuer file is optional, but once a path is given, a bad path or a failed read ends the
  // import instead of being ignored.
  if (!core::IsBlank(request.issuer_bundle)) {
    auto issuer_path = CleanInputPath(request.issuer_bundle, "签发者证书文件");
    if (!issuer_path.ok()) return issuer_path.status();
    auto read = core::ReadFile(*issuer_path);
    if (!read.ok()) return Status::Wrap("读取签发者证书文件失败：", read.status());
    issuer = std::move(*read);
  }

  // A SAN domain with an empty list falls back to its own name here, whereas RequestedDomains
  // would pass the empty list on.
  const std::vector<std::string> wanted =
      d->certificate_type == domain::kTypeSAN && !d->sans.empty() ? d->sans : std::vector<std::string>{d->name};
  auto names = certificate::NormalizeDomains(wanted);
  if (!names.ok()) return names.status();
  // The file contents are moved into the resource, so cert, key and issuer must not be used after
  // this.
  auto resource = certificate::ValidateResourceForDomains(
      *names, certificate::Resource{*names, std::move(*cert), std::move(issuer), std::move(*key)}, Env());
  if (!resource.ok()) return resource.status();
  // No ACME environment: the chain is checked whenever an issuer file came along.
  KELPO_RETURN_IF_ERROR(certificate::ValidateIssuedResource(ctx, *names, *resource));
  auto saved = deps_.store.SaveForType(ctx, d->name, d->certificate_type, *resource);
  if (!saved.ok()) return Status::Wrap("保存导入证书失败：", saved.status());
  // The new certificate is in use now; its state must follow even if the request was cancelled.
  if (Status s = deps_.repository->UpdateCertificateState(core::Context::WithoutCancel(ctx), d->id,
                                                          domain::kStatusValid, saved->not_after);
      !s.ok()) {
    return Status::Wrap("证书已保存，但更新域名状态失败：", s);
  }
  // Returns the normalised names the certificate was checked against, not the list as stored on
  // the domain.
  return IssueResult{d->id, *names, *saved};
}

core::Result<IssueResult> Service::Current(const core::Context& ctx, const std::string& domain_id) const {
  if (deps_.repository == nullptr) return Status::Error("当前证书服务未初始化");
  auto d = LoadDomain(ctx, domain_id);
  if (!d.ok()) return d.status();
  // The work on the loaded record is left to CurrentOf, which ValidateCurrent uses too.
  return CurrentOf(ctx, *d);
}

// Takes a record that is already loaded, so a caller that needs the record itself reads the
// repository once and works on one consistent copy.
core::Result<IssueResult> Service::CurrentOf(const core::Context& ctx, const domain::Domain& d) const {
  auto names = RequestedDomains(d);
  if (!names.ok()) return names.status();
  auto current = deps_.store.LoadCurrent(ctx, d.name, d.certificate_type);
  if (!current.ok()) return current.status();
  // Checked against the names the domain asks for today. If a name was added after the certificate
  // was issued, this reports an error instead of returning a certificate that no longer fits.
  auto covered = certificate::ValidateResourceForDomains(*names, current->second, Env());
  if (!covered.ok()) return covered.status();
  certificate::SavedResource saved = current->first;
  // The names just verified against the certificate, all of them for a "san" domain.
  saved.sans = *names;
  return IssueResult{d.id, *names, std::move(saved)};
}

// Works in two steps: CurrentOf finds the certificate and matches its names, then the validator
// examines the stored files themselves by path.
core::Result<certificate::ValidationResult> Service::ValidateCurrent(const core::Context& ctx,
                                                                     const std::string& domain_id) const {
  if (deps_.repository == nullptr) return Status::Error("当前证书服务未初始化");
  auto d = LoadDomain(ctx, domain_id);
  if (!d.ok()) return d.status();
  auto current = CurrentOf(ctx, *d);
  if (!current.ok()) return current.status();
  // A staging certificate never chains to a trusted root; its names and validity still count.
  const certificate::LocalValidator validator{
      .env = Env(), .verify_chain = certificate::VerifiesChainFor(d->acme_environment)};
  // Uses the normalised names from CurrentOf, so both steps judge the certificate by the same
  // list.
  auto result = validator.ValidateFiles(ctx, current->saved.certificate_path, current->saved.fullchain_path,
                                        current->saved.private_key_path, current->domains);
  if (!result.ok()) return Status::Wrap("当前证书校验失败：", result.status());
  return result;
}

// The versions are found by domain name and certificate type, the same pair under which Issue and
// Import save.
core::Result<std::vector<certificate::SavedResource>> Service::ListVersions(const core::Context& ctx,
                                                                            const std::string& domain_id) const {
  if (deps_.repository == nullptr) return Status::Error("证书服务未初始化");
  auto d = LoadDomain(ctx, domain_id);
  if (!d.ok()) return d.status();
  return deps_.store.ListVersions(ctx, d->name, d->certificate_type);
}

// Loads and checks the old version before asking the store to switch, so a version that does not
// fit leaves the current certificate in place.
core::Result<IssueResult> Service::RestoreVersion(const core::Context& ctx, const std::string& domain_id,
                                                  const std::string& version) const {
  if (deps_.repository == nullptr) return Status::Error("证书服务未初始化");
  auto d = LoadDomain(ctx, domain_id);
  if (!d.ok()) return d.status();
  auto names = RequestedDomains(*d);
  if (!names.ok()) return names.status();
  auto loaded = deps_.store.LoadVersion(ctx, d->name, d->certificate_type, core::TrimSpace(version));
  if (!loaded.ok()) return loaded.status();
  // The domain may have changed since that version was saved. A version for a.example alone is
  // refused once the domain also asks for b.example.
  auto covered = certificate::ValidateResourceForDomains(*names, loaded->second, Env());
  if (!covered.ok()) return Status::Wrap("历史证书不匹配当前域名配置：", covered.status());
  // Must name the version exactly as the load above did, trimmed the same way, so that what was
  // checked is also what gets restored.
  auto restored = deps_.store.RestoreVersion(ctx, d->name, d->certificate_type, core::TrimSpace(version));
  if (!restored.ok()) return restored.status();
  return IssueResult{d->id, *names, *restored};
}

}  // namespace kelpo::certservice
