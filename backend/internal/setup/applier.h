// The first-run apply after the HTTP side has checked the client, the setup
// state and bound the body: verify the DNS session, store notification
// credentials, issue the management certificate, open the firewall port and
// save the configuration, undoing its own side effects in reverse order when
// a later step fails.
#pragma once

#include <functional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "backend/internal/certificate/file_store.h"
#include "backend/internal/certificate/saved_resource.h"
#include "backend/internal/certservice/types.h"
#include "backend/internal/config/config.h"
#include "backend/internal/core/context.h"
#include "backend/internal/core/env.h"
#include "backend/internal/firewall/manager.h"
#include "backend/internal/logging/logger.h"
#include "backend/internal/secretstore/views.h"
#include "backend/internal/setup/dns_verification.h"
#include "backend/internal/setup/request.h"

namespace kelpo::setup {

// The verification sessions as apply uses them: Check leaves the session,
// Consume uses it up.
class VerificationChecker {
 public:
  virtual ~VerificationChecker() = default;
  virtual core::Status Check(const std::string& token, const std::string& provider_id,
                             const std::string& credential_ref, const std::string& test_domain) = 0;
  virtual core::Status Consume(const std::string& token, const std::string& provider_id,
                               const std::string& credential_ref, const std::string& test_domain) = 0;
  // Ends every session naming the reference, whose secret is being deleted.
  virtual void Revoke(const std::string& credential_ref) = 0;
};

// VerificationChecker over the in-memory session manager.
class ManagerVerificationChecker final : public VerificationChecker {
 public:
  explicit ManagerVerificationChecker(DNSVerificationManager* manager) : manager_(manager) {}
  core::Status Check(const std::string& token, const std::string& provider_id, const std::string& credential_ref,
                     const std::string& test_domain) override {
    return manager_->Check(token, provider_id, credential_ref, test_domain);
  }
  core::Status Consume(const std::string& token, const std::string& provider_id, const std::string& credential_ref,
                       const std::string& test_domain) override {
    return manager_->Consume(token, provider_id, credential_ref, test_domain);
  }
  void Revoke(const std::string& credential_ref) override { manager_->Revoke(credential_ref); }

 private:
  DNSVerificationManager* manager_;
};

// certservice::Service::IssueForSetup.
using SetupCertificateIssuer = std::function<core::Result<certificate::SavedResource>(
    const core::Context&, const certservice::SetupCertificateRequest&)>;
// certificate::RollbackSavedResource.
using CertificateRollback = std::function<core::Status(const core::Context&, const certificate::SavedResource&)>;
// config::Config::Save.
using ConfigSaver = std::function<core::Status(const config::Config&, const std::string& path)>;

// The fill-in for the configuration saver: Config::Save.
ConfigSaver DefaultConfigSaver();

// Every collaborator may be absent; the matching step then refuses (or, for
// the firewall and the certificate rollback, is skipped). The certificate
// rollback and the saver start as the real ones.
struct ApplierDeps {
  VerificationChecker* verification = nullptr;
  secretstore::Putter* secret_putter = nullptr;
  secretstore::Deleter* secret_deleter = nullptr;
  // Whether the secrets the saved configuration names exist; absent: not checked.
  secretstore::Checker* secret_checker = nullptr;
  SetupCertificateIssuer issue_certificate;
  CertificateRollback rollback_certificate = certificate::RollbackSavedResource;
  firewall::Manager* firewall = nullptr;
  std::string config_path;
  ConfigSaver save_config = DefaultConfigSaver();
  logging::Logger* logger = nullptr;
  core::Env* env = core::Env::Default();
};

struct ApplySuccess {
  std::string message;
  // server_port, reset_url, web_enabled, https_mode, firewall.
  nlohmann::json status;
  firewall::Result firewall;
  config::Config config;  // saved; becomes the running configuration

  // {"initialized": true, "message", "status"}.
  nlohmann::json Answer() const;
};

// Why an apply was refused; the caller chooses its answer by it.
enum class RefusalKind {
  kInvalidRequest,      // the request or what it refers to cannot be applied
  kUnavailable,         // a collaborator the apply needs is missing
  kCertificateFailed,   // the certificate authority did not issue the certificate
  kInternal,            // a local step failed
};

// A failed apply: its kind and the fixed message to show; `cause` (may be
// OK) goes to the log only.
struct ApplyRefusal {
  RefusalKind kind = RefusalKind::kInternal;
  std::string message;
  core::Status cause;
};

using ApplyOutcome = std::variant<ApplySuccess, ApplyRefusal>;

class Applier {
 public:
  static constexpr auto kIssueTimeout = std::chrono::minutes(10);
  static constexpr auto kFirewallTimeout = std::chrono::seconds(30);
  static constexpr auto kCleanupTimeout = std::chrono::seconds(30);

  explicit Applier(ApplierDeps deps) : deps_(std::move(deps)) {}

  // `running` is the live configuration (the caller holds its write lock for
  // the whole call and replaces it with the success's config).
  ApplyOutcome Apply(const core::Context& ctx, const config::Config& running, const Request& req) const;

 private:
  struct Run;
  ApplyOutcome ApplyVerified(const core::Context& ctx, const config::Config& running, const Request& req,
                             Run& run) const;
  ApplyOutcome Finish(const core::Context& ctx, const Request& req, config::Config copy, Run& run) const;
  // Undo steps; failures are logged.
  void DeleteCreatedReferences(const core::Context& ctx, const Run& run) const;
  core::Status RollbackCertificate(const core::Context& ctx, const Run& run, std::string_view log_message) const;
  void DeleteDNSCredential(const core::Context& ctx, const Request& req) const;

  ApplierDeps deps_;
};

}  // namespace kelpo::setup
