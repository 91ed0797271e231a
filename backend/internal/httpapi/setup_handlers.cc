// The first-run setup wizard's status and apply endpoints. Apply holds the
// configuration's write lock from start to answer, so sign-in, the guards and
// the status wait for it and a second apply finds setup complete.
#include <variant>

#include "backend/internal/httpapi/secret_checker.h"
#include "backend/internal/httpapi/server.h"
#include "backend/internal/setup/request.h"

namespace kelpo::httpapi {
namespace {

constexpr char kLoopbackOnly[] = "首次初始化接口仅允许从本机访问";

// The API's secret collaborator as the store views the applier holds.
class SecretViews final : public secretstore::Putter, public secretstore::Deleter {
 public:
  explicit SecretViews(SecretWriter* writer) : writer_(writer) {}
  core::Status Put(const core::Context& ctx, const std::string& ref, const secretstore::Values& values) override {
    return writer_->Put(ctx, ref, values);
  }
  core::Status Delete(const core::Context& ctx, const std::string& ref) override {
    return writer_->Delete(ctx, ref);
  }

 private:
  // Borrowed, not owned: it must outlive this object. Both methods use it without a null check, so
  // ApplySetup builds a SecretViews only when secrets_ is set.
  SecretWriter* const writer_;
};

}  // namespace

// Works on one copy of the configuration, so all fields of an answer belong to the same moment.
// Once setup is ready every client gets the short answer, because that branch returns before the
// local-operator check; until then only a local operator sees the wizard's details.
void Server::SetupStatus(Request& req, Response& res) const {
  const config::Config cfg = CurrentConfig();
  if (cfg.setup_ready) {
    return WriteJSON(res, 200, {{"initialized", true},
                                {"phase", "ready"},
                                {"blockers", nlohmann::json::array()},
                                {"web_enabled", cfg.web.enabled}});
  }
  if (core::Status local = CheckLocalOperator(req); !local.ok()) {
    return WriteError(req, res, 403, kLoopbackOnly, local);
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
                       {"dns_test_available", setup_dns_ != nullptr},
                       {"propagation_timeout_secs", cfg.acme.propagation_timeout_secs},
                       {"propagation_polling_interval_secs", cfg.acme.propagation_polling_interval_secs}});
}

// The refusals come in a fixed order: a foreign client gets 403 even after setup, a finished setup
// gives 409, and only then is the body parsed, with 400 when that fails.
void Server::ApplySetup(Request& req, Response& res) {
  // Held until the answer is written; nothing below may call CurrentConfig
  // or RequestIsHTTPS (they take the read lock of the same mutex).
  std::unique_lock<std::shared_mutex> lock(config_mu_);
  if (core::Status local = CheckLocalOperator(req); !local.ok()) {
    return WriteError(req, res, 403, kLoopbackOnly, local);
  }
  if (config_.setup_ready) {
    return WriteError(req, res, 409, "初始化已经完成，不能重复提交",
                      core::Status::Error("初始化已经完成", core::ErrorKind::kConflict));
  }
  const core::Result<setup::Request> bound = setup::BindRequestBody(req.body);
  if (!bound.ok()) return WriteError(req, res, 400, "初始化请求参数无效", bound.status());

  // deps takes raw pointers into these optionals and into stored below, so they are locals of the
  // whole method and stay alive until Apply has returned. An empty optional is handed over as a
  // null pointer.
  std::optional<setup::ManagerVerificationChecker> checker;
  if (setup_dns_ != nullptr) checker.emplace(setup_dns_);
  std::optional<SecretViews> secrets;
  if (secrets_ != nullptr) secrets.emplace(secrets_);
  setup::ApplierDeps deps;
  deps.verification = checker ? &*checker : nullptr;
  deps.secret_putter = secrets ? &*secrets : nullptr;
  deps.secret_deleter = secrets ? &*secrets : nullptr;
  std::optional<ReaderChecker> stored;
  // The cast gives null both when secrets_ is null and when its object is not also a SecretReader;
  // the applier then gets no secret_checker.
  if (auto* reader = dynamic_cast<SecretReader*>(secrets_); reader != nullptr) stored.emplace(reader);
  deps.secret_checker = stored ? &*stored : nullptr;
  deps.issue_certificate = issue_setup_certificate_;
  deps.rollback_certificate = rollback_setup_certificate_;
  deps.firewall = firewall_;
  deps.config_path = config_path_;
  deps.logger = logger_;
  deps.env = env_;
  const setup::Applier applier(std::move(deps));

  // config_ is assigned only from an ApplySuccess further down, so the refusal branch returns
  // before the running configuration is replaced.
  setup::ApplyOutcome outcome = applier.Apply(req.ctx, config_, *bound);
  if (auto* refused = std::get_if<setup::ApplyRefusal>(&outcome)) {
    return WriteError(req, res, refused->http_status, refused->message, refused->cause);
  }
  auto& done = std::get<setup::ApplySuccess>(outcome);
  config_ = std::move(done.config);
  // Runs while the write lock is still held, so the callback is bound by the same rule as this
  // method: calling CurrentConfig from it would wait on a lock this request already holds.
  if (apply_configuration_) apply_configuration_(config_, nullptr);
  WriteJSON(res, 200, done.Answer());
}

}  // namespace kelpo::httpapi
