/*
 * Serves the setup wizard's status and apply routes. Status works on a copy of the live
 * configuration and shows its details only to the local operator until setup is complete. Apply
 * takes the write lock, checks the client and the setup state, parses the body and hands the work
 * to a setup::Applier. The outcome is either a refusal, mapped to an HTTP status, or a
 * configuration that replaces the running one. As the lock is held throughout, status requests
 * wait for a running apply and a second apply sees its result.
 */
#include "backend/internal/httpapi/setup_routes.h"

#include <variant>

#include "backend/internal/httpapi/request_errors.h"
#include "backend/internal/httpapi/request_source.h"
#include "backend/internal/setup/request.h"

namespace kelpo::httpapi {
namespace {

constexpr char kLoopbackOnly[] = "首次初始化接口仅允许从本机访问";

}  // namespace

void RegisterSetupRoutes(Router& router, SetupRoutes deps) {
  // Both lambdas share ownership, so the handler object lives as long as either route.
  auto h = std::make_shared<const SetupHandlers>(std::move(deps));
  router.Handle("GET", "/api/v1/setup/status", [h](Request& q, Response& s) { h->Status(q, s); });
  router.Handle("POST", "/api/v1/setup", [h](Request& q, Response& s) { h->Apply(q, s); });
}

// There is no default label, so a compiler can warn about a kind added later; until it is mapped,
// it answers 500.
int RefusalStatus(setup::RefusalKind kind) {
  switch (kind) {
    case setup::RefusalKind::kInvalidRequest:
      return 400;
    case setup::RefusalKind::kUnavailable:
      return 503;
    case setup::RefusalKind::kCertificateFailed:
      return 502;
    case setup::RefusalKind::kInternal:
      break;
  }
  return 500;
}

void SetupHandlers::Status(Request& req, Response& res) const {
  const config::Config cfg = d_.config->Current();
  // Comes before the check of the client, so that after setup remote browsers may ask too; they
  // get only these four fields.
  if (cfg.setup_ready) {
    return WriteJSON(res, 200, {{"initialized", true},
                                {"phase", "ready"},
                                {"blockers", nlohmann::json::array()},
                                {"web_enabled", cfg.web.enabled}});
  }
  if (core::Status local = CheckLocalOperator(req); !local.ok()) {
    return WriteError(d_.logger, req, res, 403, kLoopbackOnly, local);
  }
  nlohmann::json blockers = nlohmann::json::array({"需要完成首次初始化"});
  if (cfg.dns.verification_state != "verified") blockers.push_back("DNS API 尚未验证");
  WriteJSON(res, 200, {{"initialized", false},
                       {"phase", "configuration_required"},
                       {"blockers", blockers},
                       {"server_port", cfg.server.port},
                       {"reset_url", cfg.ResetURL()},
                       {"https_mode", cfg.server.https_mode},
                       {"web_enabled", cfg.web.enabled},
                       {"web_hostname", cfg.web.hostname},
                       {"web_public_ip", cfg.web.public_ip},
                       {"certificate_root", cfg.paths.certificate},
                       {"dns_provider", cfg.dns.provider},
                       {"dns_verification_state", cfg.dns.verification_state},
                       {"dns_test_available", d_.verification != nullptr},
                       {"propagation_timeout_secs", cfg.acme.propagation_timeout_secs},
                       {"propagation_polling_interval_secs", cfg.acme.propagation_polling_interval_secs}});
}

void SetupHandlers::Apply(Request& req, Response& res) const {
  // Held until the answer is written; nothing below may read the live
  // configuration or ask whether the request is HTTPS (they take the read
  // lock of the same mutex).
  LiveConfig::Writer live = d_.config->Write();
  if (core::Status local = CheckLocalOperator(req); !local.ok()) {
    return WriteError(d_.logger, req, res, 403, kLoopbackOnly, local);
  }
  // Tested under the write lock, so of two applies sent at once the second finds setup complete.
  if (live->setup_ready) {
    return WriteError(d_.logger, req, res, 409, "初始化已经完成，不能重复提交",
                      core::Status::Error("初始化已经完成", core::ErrorKind::kConflict));
  }
  const core::Result<setup::Request> bound = setup::BindRequestBody(req.body);
  if (!bound.ok()) return WriteError(d_.logger, req, res, 400, "初始化请求参数无效", bound.status());

  // Lives on this frame because the applier gets its address; without a manager that pointer stays
  // null.
  std::optional<setup::ManagerVerificationChecker> checker;
  if (d_.verification != nullptr) checker.emplace(d_.verification);
  setup::ApplierDeps deps;
  deps.verification = checker ? &*checker : nullptr;
  deps.secret_putter = d_.secret_putter;
  deps.secret_deleter = d_.secret_deleter;
  deps.secret_checker = d_.secret_checker;
  deps.issue_certificate = d_.issue_certificate;
  deps.rollback_certificate = d_.rollback_certificate;
  deps.firewall = d_.firewall;
  deps.config_path = d_.config_path;
  deps.logger = d_.logger;
  deps.env = d_.env;
  const setup::Applier applier(std::move(deps));

  setup::ApplyOutcome outcome = applier.Apply(req.ctx, *live, *bound);
  // A refusal returns before the assignment below, so the running configuration stays as it was.
  if (auto* refused = std::get_if<setup::ApplyRefusal>(&outcome)) {
    return WriteError(d_.logger, req, res, RefusalStatus(refused->kind), refused->message, refused->cause);
  }
  auto& done = std::get<setup::ApplySuccess>(outcome);
  *live = std::move(done.config);
  // The empty release function means that no replaced credential waits for deletion.
  if (d_.apply_configuration) d_.apply_configuration(*live, nullptr);
  WriteJSON(res, 200, done.Answer());
}

}  // namespace kelpo::httpapi
