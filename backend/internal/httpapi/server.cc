/*
 * Builds the API server from its collaborators, fills the route table once in the constructor and
 * wraps every request in two global middlewares. A request enters through GetHandler, passes
 * Recover, then RequestMiddleware, which gives it an ID, and then the matched route's guard, if it
 * has one, and its handler; unmatched requests go to Frontend. The configuration is shared state
 * behind a reader-writer lock: CurrentConfig copies it out and ReplaceConfig swaps it. Shutdown
 * stops the listener attached last and detaches it.
 */
#include "backend/internal/httpapi/server.h"

#include <chrono>
#include <utility>

#include "backend/internal/core/paths.h"
#include "backend/internal/core/text.h"
#include "backend/internal/httpapi/request_id.h"

namespace kelpo::httpapi {

Middleware RecoveryMiddleware(logging::Logger* logger) {
  return [logger](Request& req, Response& res, const Handler& next) { Recover(logger, req, res, next); };
}

// Runs the rest of the chain and turns an exception into a bare 500. The response is replaced as a
// whole, so headers, cookies or body that the handler had already written are dropped with it.
void Recover(logging::Logger* logger, Request& req, Response& res, const Handler& next) {
  auto fail = [&](const std::string& what) {
    if (logger != nullptr) {
      logger->Error("HTTP 请求处理异常", {{"method", req.method}, {"path", req.path}, {"error", what}});
    }
    // Must be read before the reset below, which clears the headers it comes from.
    std::string id = HeaderValue(res.headers, kRequestIDHeader);
    res = Response{};
    res.status = 500;
    if (!id.empty()) SetHeader(res.headers, kRequestIDHeader, id);
  };
  try {
    next(req, res);
  } catch (const std::exception& e) {
    fail(e.what());
  } catch (...) {
    // A thrown value that is not a std::exception carries no text to log, hence the fixed wording.
    fail("unknown exception");
  }
}

Server::Server(Dependencies deps)
    : config_(std::move(deps.Config)),
      config_path_(std::move(deps.ConfigPath)),
      frontend_dir_([&] {
        // Reads config_ because deps.Config has already been moved from; this works only while
        // config_ is declared before frontend_dir_ in the class. A blank FrontendDir with an
        // install path of /opt/kelpo gives /opt/kelpo/web.
        std::string dir = core::TrimSpace(deps.FrontendDir);
        if (dir.empty()) dir = core::JoinPath({config_.paths.install, "web"});
        return dir.empty() ? std::string() : core::CleanPath(dir);
      }()),
      logger_(deps.Logger),
      repository_(deps.Repository),
      servers_(deps.Servers),
      users_(deps.Users),
      ssh_keys_(deps.SSHKeys),
      secrets_(deps.Secrets),
      audit_(deps.Audit),
      tasks_(deps.Tasks),
      readiness_(std::move(deps.Readiness)),
      issue_certificate_(std::move(deps.IssueCertificate)),
      current_certificate_(deps.CurrentCertificate),
      deploy_certificate_(std::move(deps.DeployCertificate)),
      import_certificate_(std::move(deps.ImportCertificate)),
      restore_version_(std::move(deps.RestoreCertificateVersion)),
      run_renewal_(std::move(deps.RunRenewal)),
      setup_dns_(deps.SetupDNS),
      update_renewal_policy_(std::move(deps.UpdateRenewalPolicy)),
      apply_configuration_(std::move(deps.ApplyConfiguration)),
      issue_setup_certificate_(std::move(deps.IssueSetupCertificate)),
      rollback_setup_certificate_(std::move(deps.RollbackSetupCertificate)),
      firewall_(deps.Firewall),
      reset_state_path_(std::move(deps.ResetStatePath)),
      env_(deps.Env != nullptr ? deps.Env : core::Env::Default()),
      metrics_(deps.Metrics),
      sessions_(env_),
      throttle_(env_),
      reset_throttle_(env_) {
  // The probe only wants a yes or no, so cookie changes made by CurrentAuthSession land in a
  // throwaway response and do not reach the client.
  has_session = [this](Request& req) {
    Response ignored;
    return CurrentAuthSession(req, ignored).has_value();
  };
  // Recovery goes first and is therefore outermost, so it also catches what RequestMiddleware
  // throws. The ID header is set further in, but on the same response object, which is how Recover
  // can still find it.
  router_.Use(RecoveryMiddleware(logger_));
  router_.Use([this](Request& req, Response& res, const Handler& next) { RequestMiddleware(req, res, next); });
  RegisterRoutes();
}

// Runs from the constructor, before any request can be served, because the router allows
// concurrent use only once registration is over. The handlers capture this, so the routes are
// valid only as long as the server lives.
void Server::RegisterRoutes() {
  Router& r = router_;
  r.Handle("GET", "/healthz", [this](Request& q, Response& s) { Health(q, s); });
  r.Handle("GET", "/readyz", [this](Request& q, Response& s) { Ready(q, s); });
  r.Handle("GET", "/metrics", [this](Request& q, Response& s) { Metrics(q, s); });
  r.Handle("GET", "/reset", [this](Request& q, Response& s) { ResetPage(q, s); });
  r.Handle("POST", "/reset", [this](Request& q, Response& s) { ResetSubmit(q, s); });
  r.Handle("GET", "/api/v1/status", [this](Request& q, Response& s) { Status(q, s); });
  r.Handle("GET", "/api/v1/auth/session", [this](Request& q, Response& s) { AuthSessionQuery(q, s); });
  r.Handle("POST", "/api/v1/auth/login", [this](Request& q, Response& s) { AuthLogin(q, s); });
  r.Handle("POST", "/api/v1/auth/logout", [this](Request& q, Response& s) { AuthLogout(q, s); });
  r.Handle("POST", "/api/v1/auth/password", [this](Request& q, Response& s) { ChangePassword(q, s); },
           {RequireAuthenticated()});
  r.Handle("POST", "/api/v1/password-reset/resolve",
           [this](Request& q, Response& s) { ResolvePasswordResetAccount(q, s); });

  // Sign-in guards join these groups together with their endpoints.
  RouteGroup users = r.Group("/api/v1/users", {RequireSuperAdmin()});
  // An empty relative path stands for the group prefix itself, here /api/v1/users.
  users.Handle("GET", "", [this](Request& q, Response& s) { ListUsers(q, s); });
  users.Handle("POST", "", [this](Request& q, Response& s) { CreateUser(q, s); });
  users.Handle("GET", "/:id", [this](Request& q, Response& s) { GetUser(q, s); });
  users.Handle("PUT", "/:id", [this](Request& q, Response& s) { UpdateUser(q, s); });
  users.Handle("DELETE", "/:id", [this](Request& q, Response& s) { DeleteUser(q, s); });

  // The guard belongs to the routes registered through this group, not to the prefix. Routes added
  // directly on the router under /api/v1, such as the status and login ones, do not pass through
  // it.
  RouteGroup admin = r.Group("/api/v1", {RequireAdmin()});
  admin.Handle("GET", "/settings", [this](Request& q, Response& s) { GetSettings(q, s); });
  admin.Handle("PUT", "/settings", [this](Request& q, Response& s) { UpdateSettings(q, s); });
  admin.Handle("GET", "/dns/providers", [this](Request& q, Response& s) { ListDNSProviders(q, s); });
  admin.Handle("POST", "/dns/test", [this](Request& q, Response& s) { TestDNS(q, s); });
  admin.Handle("POST", "/renewal/run", [this](Request& q, Response& s) { RunRenewalNow(q, s); });
  admin.Handle("GET", "/certificates", [this](Request& q, Response& s) { ListCertificates(q, s); });
  admin.Handle("GET", "/certificates/:id", [this](Request& q, Response& s) { GetCertificate(q, s); });
  admin.Handle("POST", "/domains/:id/certificate/import",
               [this](Request& q, Response& s) { ImportCertificateFiles(q, s); });
  admin.Handle("POST", "/domains/:id/certificate/validate",
               [this](Request& q, Response& s) { ValidateCertificate(q, s); });
  admin.Handle("POST", "/domains/:id/deploy", [this](Request& q, Response& s) { DeployCertificateCurrent(q, s); });
  admin.Handle("GET", "/domains/:id/certificate/versions",
               [this](Request& q, Response& s) { ListCertificateVersions(q, s); });
  admin.Handle("POST", "/domains/:id/certificate/versions/:version/restore",
               [this](Request& q, Response& s) { RestoreCertificateVersion(q, s); });
  admin.Handle("GET", "/domains/:id/servers", [this](Request& q, Response& s) { ListDomainServers(q, s); });
  admin.Handle("PUT", "/domains/:id/servers", [this](Request& q, Response& s) { ReplaceDomainServers(q, s); });
  admin.Handle("GET", "/servers", [this](Request& q, Response& s) { ListServers(q, s); });
  admin.Handle("POST", "/servers", [this](Request& q, Response& s) { CreateServer(q, s); });
  admin.Handle("GET", "/servers/:id", [this](Request& q, Response& s) { GetServer(q, s); });
  admin.Handle("PUT", "/servers/:id", [this](Request& q, Response& s) { UpdateServer(q, s); });
  admin.Handle("DELETE", "/servers/:id", [this](Request& q, Response& s) { DeleteServer(q, s); });
  admin.Handle("GET", "/ssh-keys", [this](Request& q, Response& s) { ListSSHKeys(q, s); });
  admin.Handle("POST", "/ssh-keys", [this](Request& q, Response& s) { CreateSSHKey(q, s); });
  admin.Handle("DELETE", "/ssh-keys/:id", [this](Request& q, Response& s) { DeleteSSHKey(q, s); });
  admin.Handle("GET", "/domains", [this](Request& q, Response& s) { ListDomains(q, s); });
  admin.Handle("POST", "/domains", [this](Request& q, Response& s) { CreateDomain(q, s); });
  admin.Handle("PUT", "/domains/:id", [this](Request& q, Response& s) { UpdateDomain(q, s); });
  admin.Handle("DELETE", "/domains/:id", [this](Request& q, Response& s) { DeleteDomain(q, s); });
  admin.Handle("POST", "/domains/:id/issue", [this](Request& q, Response& s) { IssueDomain(q, s); });
  admin.Handle("GET", "/audit-logs", [this](Request& q, Response& s) { ListAuditLogs(q, s); });
  admin.Handle("GET", "/tasks", [this](Request& q, Response& s) { ListTasks(q, s); });
  admin.Handle("GET", "/tasks/:id", [this](Request& q, Response& s) { GetTask(q, s); });
  admin.Handle("DELETE", "/tasks/:id", [this](Request& q, Response& s) { CancelTask(q, s); });
  admin.Handle("GET", "/tasks/:id/attempts", [this](Request& q, Response& s) { ListTaskAttempts(q, s); });

  // Also receives unknown /api/v1 paths and known paths with an unregistered method, since the
  // router has no 405 answer. The fallback is stored apart from the routes, so registering more of
  // them afterwards is fine.
  r.NoRoute([this](Request& q, Response& s) { Frontend(q, s); });

  r.Handle("GET", "/api/v1/setup/status", [this](Request& q, Response& s) { SetupStatus(q, s); });
  // RequireAdmin demands a completed setup, so the wizard reaches the same provider list and DNS
  // test handlers through these paths under its own guard.
  r.Handle("GET", "/api/v1/setup/dns/providers", [this](Request& q, Response& s) { ListDNSProviders(q, s); },
           {AllowSetupRequest()});
  r.Handle("POST", "/api/v1/setup/dns/test", [this](Request& q, Response& s) { TestDNS(q, s); },
           {AllowSetupRequest()});
  r.Handle("POST", "/api/v1/setup", [this](Request& q, Response& s) { ApplySetup(q, s); });
}

// The returned handler holds a plain pointer to this server, which must outlive it.
Handler Server::GetHandler() {
  return [this](Request& req, Response& res) { router_.Serve(req, res); };
}

// The pointer is not owned and must stay valid until Shutdown has stopped it. Attaching another
// listener replaces the earlier one without stopping it.
void Server::AttachListener(Stoppable* listener) {
  std::lock_guard<std::mutex> lock(listener_mu_);
  listener_ = listener;
}

core::Status Server::Shutdown(const core::Context& ctx) {
  Stoppable* listener;
  {
    // Detached once stopped: the listener may be gone before a second shutdown.
    std::lock_guard<std::mutex> lock(listener_mu_);
    // Taking the pointer and clearing it under one lock means that of two concurrent shutdowns
    // only one calls Stop; the other finds null and returns OK.
    listener = std::exchange(listener_, nullptr);
  }
  // Stop runs after the lock is released, so a slow stop does not block AttachListener.
  return listener == nullptr ? core::Status() : listener->Stop(ctx);
}

// The caller gets its own snapshot, which a later ReplaceConfig does not change.
config::Config Server::CurrentConfig() const {
  std::shared_lock<std::shared_mutex> lock(config_mu_);
  return config_;
}

// Waits for readers to finish, so it must not be called while holding config_mu_, which is not
// recursive. The frontend directory was fixed at construction and does not follow the new install
// path.
void Server::ReplaceConfig(config::Config cfg) {
  std::unique_lock<std::shared_mutex> lock(config_mu_);
  config_ = std::move(cfg);
}

void Server::LogRequestError(const Request& req, const std::string& message, const core::Status& cause) const {
  if (logger_ == nullptr) return;
  logging::Attrs attrs{logging::ErrAttr(cause)};
  // Ties the record to the request's own "HTTP 请求完成" line.
  if (std::string id = RequestIDFromContext(req.ctx); !id.empty()) attrs.push_back({"request_id", std::move(id)});
  logger_->Error(message, attrs);
}

void Server::WriteError(const Request& req, Response& res, int status, const std::string& message,
                        const core::Status& cause) const {
  LogRequestError(req, message, cause);
  WriteJSON(res, status, {{"error", message}});
}

void Server::RequestMiddleware(Request& req, Response& res, const Handler& next) const {
  // A client may supply its own ID, which lets it match its records with ours; a missing or
  // malformed one is replaced.
  std::string id = core::TrimSpace(HeaderValue(req.headers, kRequestIDHeader));
  if (!IsValidRequestID(id)) id = NewRequestID(env_);
  req.ctx = core::Context::WithValue(req.ctx, kRequestIDKey, id);
  // Set before next runs, so that the ID is already on the response if a handler throws and
  // Recover has to carry it over.
  SetHeader(res.headers, kRequestIDHeader, id);
  // The steady clock keeps the duration right when the system time is adjusted mid-request.
  const auto start = std::chrono::steady_clock::now();
  next(req, res);
  // Written after next so that the final status is known. If next throws, this is skipped and
  // Recover writes the error record instead.
  if (logger_ != nullptr) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    logger_->Info("HTTP 请求完成", {{"request_id", id},
                                   {"method", req.method},
                                   {"path", req.path},
                                   {"status", res.status},
                                   {"duration_ms", ms},
                                   {"client_ip", Client(req).address}});
  }
}

// Consults no collaborator, so it answers 200 even when the database is down; readiness has its
// own endpoint.
void Server::Health(Request&, Response& res) const {
  WriteJSON(res, 200, {{"status", "ok"}, {"service", "kelpo"}});
}

}  // namespace kelpo::httpapi
