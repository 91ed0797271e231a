// The API server: the record every endpoint works on, its construction from
// the collaborators, the route table, the shared error response and the
// liveness, readiness, status and frontend handlers.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <shared_mutex>
#include <string>

#include "backend/internal/config/config.h"
#include "backend/internal/core/env.h"
#include "backend/internal/firewall/manager.h"
#include "backend/internal/httpapi/collaborators.h"
#include "backend/internal/httpapi/http.h"
#include "backend/internal/httpapi/login_throttle.h"
#include "backend/internal/httpapi/request_source.h"
#include "backend/internal/httpapi/reset_throttle.h"
#include "backend/internal/httpapi/router.h"
#include "backend/internal/httpapi/sessions.h"
#include "backend/internal/logging/logger.h"
#include "backend/internal/metrics/metrics.h"
#include "backend/internal/repository/domain_repository.h"
#include "backend/internal/repository/server_repository.h"
#include "backend/internal/repository/task_repository.h"
#include "backend/internal/repository/user_repository.h"
#include "backend/internal/setup/applier.h"
#include "backend/internal/setup/dns_verification.h"
#include "backend/internal/sshkey/service.h"

namespace kelpo::httpapi {

// Answers 500 with an empty body when a handler fails unexpectedly (the
// failure is logged at error level when a logger is given); the request-ID
// header is kept.
Middleware RecoveryMiddleware(logging::Logger* logger);
void Recover(logging::Logger* logger, Request& req, Response& res, const Handler& next);

struct Dependencies {
  config::Config Config;
  std::string ConfigPath;
  std::string FrontendDir;  // empty: <paths.install>/web
  logging::Logger* Logger = nullptr;
  repository::DomainRepository* Repository = nullptr;
  repository::ServerRepository* Servers = nullptr;
  repository::UserRepository* Users = nullptr;
  sshkey::Service* SSHKeys = nullptr;
  SecretWriter* Secrets = nullptr;  // readiness also needs it to be a SecretReader
  repository::AuditRepository* Audit = nullptr;
  repository::TaskRepository* Tasks = nullptr;
  ReadinessCheck Readiness;         // composition supplies a database ping
  IssueCertificateFn IssueCertificate;
  CertificateReader* CurrentCertificate = nullptr;
  DeployCertificateFn DeployCertificate;
  ImportCertificateFn ImportCertificate;
  RestoreVersionFn RestoreCertificateVersion;
  RunRenewalFn RunRenewal;
  setup::DNSVerificationManager* SetupDNS = nullptr;  // online DNS test sessions
  UpdateRenewalPolicyFn UpdateRenewalPolicy;
  ApplyConfigurationFn ApplyConfiguration;  // absent: nothing runs with the configuration but the API
  // First-run apply: the management certificate, its rollback and the host
  // firewall rule.
  setup::SetupCertificateIssuer IssueSetupCertificate;
  setup::CertificateRollback RollbackSetupCertificate = certificate::RollbackSavedResource;
  firewall::Manager* Firewall = nullptr;
  // The password-reset state file (kelpo-admin-reset.json in paths.data);
  // empty: /reset always answers 404.
  std::string ResetStatePath;
  core::Env* Env = nullptr;         // clock and randomness; the real one when null
  metrics::Registry* Metrics = nullptr;  // absent: /metrics answers 501
};

// Something that stops a listener within a context (the network listener).
class Stoppable {
 public:
  virtual ~Stoppable() = default;
  virtual core::Status Stop(const core::Context& ctx) = 0;
};

class Server {
 public:
  explicit Server(Dependencies deps);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The router as a handler; safe for concurrent use.
  Handler GetHandler();
  // Stops and detaches the listener attached with AttachListener, if any.
  core::Status Shutdown(const core::Context& ctx);
  void AttachListener(Stoppable* listener);

  // A copy of the live configuration (taken under the read lock).
  config::Config CurrentConfig() const;
  void ReplaceConfig(config::Config cfg);
  const std::string& FrontendDir() const { return frontend_dir_; }

  // Shared error response: logs `cause` with `message`, answers {"error": message}.
  void WriteError(const Request& req, Response& res, int status, const std::string& message,
                  const core::Status& cause) const;

  // Session probe of the status endpoint: true when the request carries a
  // live signed-in session. Defaults to CurrentAuthSession.
  std::function<bool(Request&)> has_session;

  // The request's live session after re-checking its account; slides the
  // expiry and renews the cookie on `res`, or clears the cookie when the
  // account no longer matches.
  std::optional<AuthSession> CurrentAuthSession(const Request& req, Response& res);
  // Ends every session of the user.
  void InvalidateUserSessions(const std::string& user_id) { sessions_.InvalidateUser(user_id); }
  // Over TLS, or behind the configured proxy that says it received HTTPS.
  bool RequestIsHTTPS(const Request& req) const;
  // The request's client as the configured HTTPS mode lets us believe it
  // (ViewClient); not while the caller holds the configuration lock.
  ClientView Client(const Request& req) const;
  // Setup complete, live session, role, same origin; refusals carry request_id.
  Middleware RequireAuthenticated();
  Middleware RequireAdmin();
  Middleware RequireSuperAdmin();
  // The setup wizard's routes: only before setup is complete (else 409) and
  // only for the operator at this machine (else 403, CheckLocalOperator).
  Middleware AllowSetupRequest();

 private:
  void RegisterRoutes();
  // The error-level record of a failed request: `message` with its cause.
  void LogRequestError(const Request& req, const std::string& message, const core::Status& cause) const;
  void RequestMiddleware(Request& req, Response& res, const Handler& next) const;
  void Health(Request& req, Response& res) const;
  void Ready(Request& req, Response& res) const;
  void Status(Request& req, Response& res) const;
  void Metrics(Request& req, Response& res);
  // OK for the local scraper or a bearer of the metrics token; else why not.
  core::Status CheckMetricsAccess(Request& req) const;
  void AuthLogin(Request& req, Response& res);
  void AuthSessionQuery(Request& req, Response& res);
  void AuthLogout(Request& req, Response& res);
  void ChangePassword(Request& req, Response& res);
  // Brings the database copy of the configured super administrator in line
  // with `cfg` (nothing without a user repository).
  core::Status SyncPrimarySuperAdmin(const core::Context& ctx, const config::Config& cfg) const;
  // The account `identifier` names, checked with one bcrypt comparison
  // whether it exists or not, so the answer time does not tell; none when
  // the identifier or password is wrong or the account is disabled.
  std::optional<AuthSession> CheckSignIn(const core::Context& ctx, const config::Config& cfg,
                                         const std::string& identifier, const std::string& password) const;
  // The configured super administrator's new password hash into the file
  // (loaded afresh), its database copy and the running configuration, all
  // under the configuration write lock so no settings save is undone;
  // `expected_hash` is the hash the current password was checked against.
  // Answers the refusal itself and returns false.
  bool SaveAdminPassword(const Request& req, Response& res, const std::string& expected_hash,
                         const std::string& hash);
  bool SessionAccountIsValid(const AuthSession& s, const config::Config& cfg, const core::Context& ctx) const;
  bool SameOriginForAPI(const Request& req) const;
  void Guard(Request& req, Response& res, const Handler& next, int role_level);
  void ListDomains(Request& req, Response& res);
  void CreateDomain(Request& req, Response& res);
  void UpdateDomain(Request& req, Response& res);
  void DeleteDomain(Request& req, Response& res);
  void DomainsNotConfigured(const Request& req, Response& res) const;
  void TasksNotConfigured(const Request& req, Response& res) const;
  void ListTasks(Request& req, Response& res);
  void GetTask(Request& req, Response& res);
  void ListTaskAttempts(Request& req, Response& res);
  void CancelTask(Request& req, Response& res);
  void IssueDomain(Request& req, Response& res);
  void ListAuditLogs(Request& req, Response& res);
  void UsersNotConfigured(const Request& req, Response& res) const;
  void ListUsers(Request& req, Response& res);
  void GetUser(Request& req, Response& res);
  void CreateUser(Request& req, Response& res);
  void UpdateUser(Request& req, Response& res);
  void DeleteUser(Request& req, Response& res);
  // The stored user, or none after answering 404 or 500.
  std::optional<auth::User> ReadUser(const Request& req, Response& res, const std::string& id) const;
  // True when an active super administrator other than `user_id` exists;
  // otherwise answers 400 and returns false.
  bool EnsureAnotherSuperAdmin(const Request& req, Response& res, const std::string& user_id) const;
  // Writes an audit entry with the request's context; a failure is only
  // logged at warning level as `failure_log`.
  void WriteAudit(const Request& req, const repository::AuditLog& entry, const char* failure_log) const;
  // The run of an admitted task: steps from the attempt to the answer.
  void RunIssueTask(Request& req, Response& res, repository::Task task);
  // The task, or none after answering 404 or 500.
  std::optional<repository::Task> ReadTask(Request& req, Response& res, const std::string& id);
  // Certificates.
  void ListCertificates(Request& req, Response& res);
  void GetCertificate(Request& req, Response& res);
  void ListCertificateVersions(Request& req, Response& res);
  void ValidateCertificate(Request& req, Response& res);
  void DeployCertificateCurrent(Request& req, Response& res);
  void ImportCertificateFiles(Request& req, Response& res);
  void RestoreCertificateVersion(Request& req, Response& res);
  void RunRenewalNow(Request& req, Response& res);
  // The answer of a workflow run: 200, or 502 with `failure` beside the
  // certificate and masked report it got as far as.
  void WriteWorkflowAnswer(const Request& req, Response& res, const core::Status& err,
                           const certservice::IssueResult& certificate, const deployment::Report& report,
                           const char* failure) const;
  // Servers and domain links.
  void ServersNotConfigured(const Request& req, Response& res) const;
  void ListServers(Request& req, Response& res);
  void GetServer(Request& req, Response& res);
  void CreateServer(Request& req, Response& res);
  void UpdateServer(Request& req, Response& res);
  void DeleteServer(Request& req, Response& res);
  void ListDomainServers(Request& req, Response& res);
  void ReplaceDomainServers(Request& req, Response& res);
  // True when the SSH key service accepts the server's key reference;
  // otherwise answers 400 and returns false.
  bool CheckServerKey(const Request& req, Response& res, const deployment::Server& server) const;
  // True when the domain of the path exists; otherwise answers 404 or 500.
  bool DomainExists(const Request& req, Response& res, const std::string& id) const;
  // SSH keys.
  void ListSSHKeys(Request& req, Response& res);
  void CreateSSHKey(Request& req, Response& res);
  void DeleteSSHKey(Request& req, Response& res);
  // DNS providers and the online credential test.
  void ListDNSProviders(Request& req, Response& res) const;
  void TestDNS(Request& req, Response& res);
  // Settings.
  void GetSettings(Request& req, Response& res);
  void UpdateSettings(Request& req, Response& res);
  // Deletes each distinct non-blank secret reference, to the end even when
  // the request is cancelled (30 s at most); the failures, joined.
  core::Status RollbackCredentials(const Request& req, const std::vector<std::string>& refs) const;
  void WriteAuthAudit(const Request& req, const std::string& action, const std::string& status,
                      const std::string& message) const;
  void Frontend(Request& req, Response& res) const;
  // First-run setup.
  void SetupStatus(Request& req, Response& res) const;
  void ApplySetup(Request& req, Response& res);
  // Password reset.
  void ResetPage(Request& req, Response& res);
  void ResetSubmit(Request& req, Response& res);
  void ResolvePasswordResetAccount(Request& req, Response& res) const;

  mutable std::shared_mutex config_mu_;
  config::Config config_;
  const std::string config_path_;
  const std::string frontend_dir_;
  logging::Logger* const logger_;
  // Collaborators of the endpoints; each may be absent (then they answer 501).
  repository::DomainRepository* const repository_;
  repository::ServerRepository* const servers_;
  repository::UserRepository* const users_;
  sshkey::Service* const ssh_keys_;
  SecretWriter* const secrets_;
  repository::AuditRepository* const audit_;
  repository::TaskRepository* const tasks_;
  const ReadinessCheck readiness_;
  const IssueCertificateFn issue_certificate_;
  CertificateReader* const current_certificate_;
  const DeployCertificateFn deploy_certificate_;
  const ImportCertificateFn import_certificate_;
  const RestoreVersionFn restore_version_;
  const RunRenewalFn run_renewal_;
  setup::DNSVerificationManager* const setup_dns_;
  const UpdateRenewalPolicyFn update_renewal_policy_;
  const ApplyConfigurationFn apply_configuration_;
  const setup::SetupCertificateIssuer issue_setup_certificate_;
  const setup::CertificateRollback rollback_setup_certificate_;
  firewall::Manager* const firewall_;
  const std::string reset_state_path_;
  std::mutex issue_task_mu_;  // admission of issue tasks
  // A domain list with thousands of rows costs tens of megabytes while it is
  // built; at most two are built at once (the machine's cores are busy then
  // anyway), so a burst of list requests cannot multiply that memory.
  std::counting_semaphore<2> list_builds_{2};
  core::Env* const env_;
  metrics::Registry* const metrics_;
  SessionTable sessions_;
  // Cancel operations of running tasks, by task ID.
  std::mutex task_mu_;
  std::map<std::string, core::Context::CancelFn> task_cancels_;
  SignInThrottle throttle_;  // sign-in and the current-password check
  // Serialises every reset page view and submission; guards reset_closed_hash_.
  std::mutex reset_mu_;
  std::string reset_closed_hash_;  // the window this process closed last
  ResetThrottle reset_throttle_;
  Router router_;
  std::mutex listener_mu_;
  Stoppable* listener_ = nullptr;
};

}  // namespace kelpo::httpapi
