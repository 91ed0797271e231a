/*
 * Wires the API server together and carries each request through it. The constructor takes the
 * live configuration and the session authenticator into the server, installs two middlewares and
 * registers the endpoint groups, which receive pointers to that shared state. A request enters
 * through GetHandler, passes the router, has its ID fixed and its duration logged, and a handler
 * that throws is turned into a plain 500. The handler and the routes point back into the server,
 * so the server must outlive them. Shutdown is separate from routing and touches only the attached
 * listener, under its own mutex.
 */
#include "backend/internal/httpapi/server.h"

#include <chrono>
#include <utility>

#include "backend/internal/core/paths.h"
#include "backend/internal/core/text.h"
#include "backend/internal/httpapi/auth_routes.h"
#include "backend/internal/httpapi/certificate_routes.h"
#include "backend/internal/httpapi/core_routes.h"
#include "backend/internal/httpapi/dns_routes.h"
#include "backend/internal/httpapi/bulk_routes.h"
#include "backend/internal/httpapi/domain_routes.h"
#include "backend/internal/httpapi/import_routes.h"
#include "backend/internal/httpapi/request_id.h"
#include "backend/internal/httpapi/reset_routes.h"
#include "backend/internal/httpapi/server_routes.h"
#include "backend/internal/httpapi/settings_routes.h"
#include "backend/internal/httpapi/setup_guard.h"
#include "backend/internal/httpapi/setup_routes.h"
#include "backend/internal/httpapi/user_routes.h"

namespace kelpo::httpapi {
namespace {

// The frontend directory: the given one, else <paths.install>/web, cleaned.
std::string FrontendDirectory(const std::string& given, const config::Config& cfg) {
  // A directory of blanks counts as not given: "  " with an install path of /opt/app yields
  // /opt/app/web.
  std::string dir = core::TrimSpace(given);
  if (dir.empty()) dir = core::JoinPath({cfg.paths.install, "web"});
  // An empty path is returned as it is and does not reach CleanPath.
  return dir.empty() ? std::string() : core::CleanPath(dir);
}

}  // namespace

// The logger pointer is captured by value, so the logger must live as long as the router that
// holds this middleware.
Middleware RecoveryMiddleware(logging::Logger* logger) {
  return [logger](Request& req, Response& res, const Handler& next) { Recover(logger, req, res, next); };
}

// Runs the rest of the chain inside a try block. Whatever the handler had already put in the
// response is thrown away on failure, so a half-built body never goes out with the 500.
void Recover(logging::Logger* logger, Request& req, Response& res, const Handler& next) {
  auto fail = [&](const std::string& what) {
    if (logger != nullptr) {
      logger->Error("HTTP 请求处理异常", {{"method", req.method}, {"path", req.path}, {"error", what}});
    }
    // The ID has to be read before the next line, because resetting the response clears its
    // headers. It is empty when the failure came before RequestMiddleware set it, and then no
    // header is restored.
    std::string id = HeaderValue(res.headers, kRequestIDHeader);
    res = Response{};
    res.status = 500;
    if (!id.empty()) SetHeader(res.headers, kRequestIDHeader, id);
  };
  try {
    next(req, res);
  } catch (const std::exception& e) {
    // The exception text goes to the log entry only; the client gets the status and no body.
    fail(e.what());
  } catch (...) {
    // Catches thrown values that do not derive from std::exception and so carry no message to log.
    fail("unknown exception");
  }
}

// Members are initialised in the order the class declares them: sessions_ receives the address of
// config_ and the value of env_, so both must stay declared before it. The configuration is copied
// here, not moved, because RegisterRoutes still reads d.config for the frontend directory.
Server::Server(Dependencies deps)
    : logger_(deps.logger),
      env_(deps.env != nullptr ? deps.env : core::Env::Default()),
      config_(deps.config),
      sessions_(&config_, deps.users, env_) {
  // CurrentAuthSession wants a response to write to; the scratch one keeps anything it sets there
  // out of the real answer. The member is public and can be replaced after construction.
  has_session = [this](Request& req) {
    Response ignored;
    return sessions_.CurrentAuthSession(req, ignored).has_value();
  };
  // Recovery is added ahead of the request middleware; Recover relies on finding the request ID
  // that RequestMiddleware has put in the response.
  router_.Use(RecoveryMiddleware(logger_));
  router_.Use([this](Request& req, Response& res, const Handler& next) { RequestMiddleware(req, res, next); });
  RegisterRoutes(std::move(deps));
}

// Takes the dependencies by value and moves function objects out of them as it goes. A callable
// that two groups need must be copied for the first and moved only for the last, so check later
// uses before reordering these calls.
void Server::RegisterRoutes(Dependencies d) {
  const AuditWriter audit{d.audit, logger_};

  // The probe goes through the member at request time, so a replaced has_session takes effect
  // without registering again; an empty one counts as no session.
  RegisterCoreRoutes(router_, {.config = &config_,
                               .secrets = d.secrets.getter,
                               .readiness = std::move(d.readiness),
                               .has_session = [this](Request& req) { return has_session && has_session(req); },
                               .metrics = d.metrics,
                               .domains = d.domains,
                               .renewal_states = d.renewal_states,
                               .certificates = d.current_certificate,
                               .frontend_dir = FrontendDirectory(d.frontend_dir, d.config),
                               .logger = logger_});
  RegisterAuthRoutes(router_, {.config = &config_,
                               .sessions = &sessions_,
                               .users = d.users,
                               .audit = audit,
                               .config_path = d.config_path,
                               .env = env_,
                               .logger = logger_});
  RegisterResetRoutes(router_, {.config = &config_,
                                .config_path = d.config_path,
                                .state_path = d.reset_state_path,
                                .users = d.users,
                                .sessions = &sessions_,
                                .audit = audit,
                                .env = env_,
                                .logger = logger_});

  // Sign-in guards join these groups together with their endpoints.
  RouteGroup super_admin = router_.Group("/api/v1/users", {sessions_.RequireSuperAdmin()});
  // Groups built on this one inherit the /api/v1 prefix and the administrator guard; user
  // management above has its own prefix and the stricter guard.
  RouteGroup admin = router_.Group("/api/v1", {sessions_.RequireAdmin()});
  RegisterUserRoutes(super_admin, admin,
                     {.users = d.users,
                      .audit_log = d.audit_log,
                      .audit = audit,
                      .sessions = &sessions_,
                      .env = env_,
                      .logger = logger_});
  // apply_configuration is copied here because the setup routes below still need it;
  // update_renewal_policy has no later use and is moved.
  RegisterSettingsRoutes(admin, {.config = &config_,
                                 .config_path = d.config_path,
                                 .secret_putter = d.secrets.putter,
                                 .secret_deleter = d.secrets.deleter,
                                 .secret_checker = d.secrets.checker,
                                 .verification = d.setup_dns,
                                 .update_renewal_policy = std::move(d.update_renewal_policy),
                                 .apply_configuration = d.apply_configuration,
                                 .env = env_,
                                 .logger = logger_});
  RegisterDNSRoutes(router_, admin, AllowSetupRequest(&config_, logger_),
                    {.config = &config_, .verification = d.setup_dns, .logger = logger_});
  // Copied before the next statement moves deploy_certificate away; without the copy the bulk
  // routes would get a moved-from function.
  const DeployCertificateFn bulk_deploy = d.deploy_certificate;
  RegisterCertificateRoutes(admin, {.domains = d.domains,
                                    .certificates = d.current_certificate,
                                    .deploy_certificate = std::move(d.deploy_certificate),
                                    .import_certificate = std::move(d.import_certificate),
                                    .restore_version = std::move(d.restore_certificate_version),
                                    .run_renewal = std::move(d.run_renewal),
                                    .audit = audit,
                                    .env = env_,
                                    .logger = logger_});
  RegisterServerRoutes(admin, {.servers = d.servers,
                               .domains = d.domains,
                               .ssh_keys = d.ssh_keys,
                               .env = env_,
                               .logger = logger_});
  // Kept in a named variable because the bulk routes borrow its issue_tasks before the domain
  // routes take the whole struct.
  DomainRoutes domain_routes{.domains = d.domains,
                             .tasks = d.tasks,
                             .renewal_states = d.renewal_states,
                             .domain_facts = d.domain_facts,
                             .expiry_timeline = d.expiry_timeline,
                             .config = &config_,
                             .list_profiles = std::move(d.list_profiles),
                             .issue_certificate = std::move(d.issue_certificate),
                             .audit = audit,
                             .env = env_,
                             .logger = logger_};
  // Single and bulk issues are admitted under one lock and cancelled through
  // one registry.
  domain_routes.issue_tasks = MakeIssueTasks(domain_routes);
  // Bulk issuing needs both a task repository and an issuing function, otherwise it gets null. The
  // function is tested on domain_routes, since d.issue_certificate has already been moved from.
  RegisterBulkRoutes(admin, {.domains = d.domains,
                             .servers = d.servers,
                             .tasks = d.tasks,
                             .issue_tasks = d.tasks != nullptr && domain_routes.issue_certificate
                                                ? domain_routes.issue_tasks
                                                : nullptr,
                             .deploy_certificate = bulk_deploy,
                             .env = env_,
                             .logger = logger_});
  // Moves domain_routes, so it must come after the bulk registration that reads from it.
  RegisterDomainRoutes(admin, std::move(domain_routes));
  RegisterImportRoutes(admin, {.domains = d.domains, .servers = d.servers, .env = env_, .logger = logger_});

  // Registered on the router itself, outside the admin group and its guard.
  RegisterSetupRoutes(router_, {.config = &config_,
                                .config_path = d.config_path,
                                .verification = d.setup_dns,
                                .secret_putter = d.secrets.putter,
                                .secret_deleter = d.secrets.deleter,
                                .secret_checker = d.secrets.checker,
                                .issue_certificate = std::move(d.issue_setup_certificate),
                                .rollback_certificate = std::move(d.rollback_setup_certificate),
                                .firewall = d.firewall,
                                .apply_configuration = std::move(d.apply_configuration),
                                .env = env_,
                                .logger = logger_});
}

Handler Server::GetHandler() {
  return [this](Request& req, Response& res) { router_.Serve(req, res); };
}

// A second call replaces the earlier listener without stopping it. The pointer is not owned.
void Server::AttachListener(Stoppable* listener) {
  std::lock_guard<std::mutex> lock(listener_mu_);
  listener_ = listener;
}

core::Status Server::Shutdown(const core::Context& ctx) {
  Stoppable* listener;
  {
    // Detached once stopped: the listener may be gone before a second shutdown.
    std::lock_guard<std::mutex> lock(listener_mu_);
    // Taking the pointer and clearing it in one locked step means that of two concurrent shutdowns
    // only one calls Stop; the other returns a default status.
    listener = std::exchange(listener_, nullptr);
  }
  // Stop runs after the lock is released, so a slow stop does not block AttachListener.
  return listener == nullptr ? core::Status() : listener->Stop(ctx);
}

void Server::RequestMiddleware(Request& req, Response& res, const Handler& next) const {
  // A client may supply its own ID; it is trimmed and kept if valid, otherwise replaced by a new
  // one.
  std::string id = core::TrimSpace(HeaderValue(req.headers, kRequestIDHeader));
  if (!IsValidRequestID(id)) id = NewRequestID(env_);
  req.ctx = core::Context::WithValue(req.ctx, kRequestIDKey, id);
  // Set before the handler runs, so the ID is already in the response if the handler throws.
  SetHeader(res.headers, kRequestIDHeader, id);
  // The steady clock keeps the duration right when the system time is changed during a request.
  const auto start = std::chrono::steady_clock::now();
  next(req, res);
  // Reached only when next returns normally; an exception skips this entry and is logged by
  // Recover instead.
  if (logger_ != nullptr) {
    // The cast drops fractions: 1.9 ms is logged as 1.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    logger_->Info("HTTP 请求完成", {{"request_id", id},
                                   {"method", req.method},
                                   {"path", req.path},
                                   {"status", res.status},
                                   {"duration_ms", ms},
                                   {"client_ip", config_.Client(req).address}});
  }
}

}  // namespace kelpo::httpapi
