/*
 * Carries out the first-run setup as one transaction over several stores. Apply checks the DNS
 * session, ApplyVerified prepares notification references and an edited copy of the configuration,
 * and Finish performs the outside changes in the order certificate, secrets, firewall, saved file.
 * A Run object passes through these steps and records what has to be undone. The running
 * configuration is never modified; the edited copy comes back in ApplySuccess. Undo steps use a
 * clean-up context with its own time limit, so they still work when the caller's context has
 * ended.
 */
#include "backend/internal/setup/applier.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "backend/internal/core/text.h"
#include "backend/internal/secretstore/rollback.h"
#include "backend/internal/setup/apply.h"
#include "backend/internal/setup/configured_secrets.h"
#include "backend/internal/setup/notification_credentials.h"

namespace kelpo::setup {
namespace {

using core::Context;
using core::IsBlank;
using core::Status;
using core::TrimSpace;

using enum RefusalKind;

ApplyRefusal Refuse(RefusalKind kind, std::string message, Status cause = Status()) {
  return ApplyRefusal{kind, std::move(message), std::move(cause)};
}

// Looks at existence and file type only, not at the contents. Since stat follows symbolic links, a
// link to a regular file passes.
Status CheckSavedFile(const std::string& path, const std::string& label) {
  if (IsBlank(path)) return Status::Error(label + "路径为空");
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    return Status::Wrap("读取" + label + "失败：", Status::FromErrno("stat " + path, errno));
  }
  if (!S_ISREG(st.st_mode)) return Status::Error(label + "不是普通文件");
  return Status();
}

}  // namespace

// What this request created so far, for the undo steps.
struct Applier::Run {
  // A reference is listed as soon as it is generated, before its secret is stored, so the undo may
  // meet references that name nothing.
  std::vector<std::string> created;  // notification references
  std::string smtp_ref;
  bool store_smtp_secret = false;
  std::string http_ref;
  // Set only when the request brought new HTTP credentials; an existing reference leaves it empty
  // and Finish then stores nothing for HTTP.
  std::optional<secretstore::Values> http_credentials;
  std::optional<certificate::SavedResource> certificate;
};

ConfigSaver DefaultConfigSaver() {
  return [](const config::Config& cfg, const std::string& path) { return cfg.Save(path); };
}

nlohmann::json ApplySuccess::Answer() const {
  return nlohmann::json{{"initialized", true}, {"message", message}, {"status", status}};
}

ApplyOutcome Applier::Apply(const Context& ctx, const config::Config& running, const Request& req) const {
  if (deps_.verification == nullptr) return Refuse(kUnavailable, "DNS 在线验证服务尚未初始化");
  // Computed once because Check and Consume must be given the same domain. A blank test domain
  // falls back to the web hostname.
  const std::string test_domain =
      IsBlank(req.dns_test_domain) ? TrimSpace(req.web_hostname) : TrimSpace(req.dns_test_domain);
  // Check leaves the session usable, so it is consumed only after the whole apply has succeeded. A
  // refusal here returns before the DNS credential is touched.
  if (Status s = deps_.verification->Check(req.dns_verification_token, req.dns_provider, req.dns_credential_ref,
                                           test_domain);
      !s.ok()) {
    return Refuse(kInvalidRequest, "DNS 验证状态无效，请重新完成在线测试", s);
  }
  Run run;
  ApplyOutcome outcome = ApplyVerified(ctx, running, req, run);
  if (std::holds_alternative<ApplySuccess>(outcome)) {
    // The apply is complete and keeps the tested credential; a stale session only expires.
    if (Status s = deps_.verification->Consume(req.dns_verification_token, req.dns_provider, req.dns_credential_ref,
                                               test_domain);
        !s.ok() && deps_.logger != nullptr) {
      deps_.logger->Warn("初始化配置已保存，但清理 DNS 验证令牌失败", {logging::ErrAttr(s)});
    }
  } else {
    // Every refusal from ApplyVerified lands here, even an early one such as an SMTP password
    // without a username, and costs the request its DNS credential and session.
    DeleteDNSCredential(ctx, req);
  }
  return outcome;
}

// Settles the notification references and builds the new configuration without storing any secret.
// That is why the early refusals can return directly, even after a reference has been generated.
ApplyOutcome Applier::ApplyVerified(const Context& ctx, const config::Config& running, const Request& req,
                                    Run& run) const {
  const bool smtp_enabled = req.email_smtp_enabled.value_or(false);
  const bool http_enabled = req.email_http_enabled.value_or(false);

  if (smtp_enabled) {
    if (!IsBlank(req.email_smtp_password)) {
      if (IsBlank(req.email_smtp_username)) return Refuse(kInvalidRequest, "填写 SMTP 密码前必须配置 SMTP 用户名");
      if (deps_.secret_putter == nullptr) return Refuse(kUnavailable, "SMTP 通知敏感凭据存储尚未初始化");
      core::Result<std::string> ref = NewNotificationCredentialRef(deps_.env);
      if (!ref.ok()) return Refuse(kInternal, "生成 SMTP 通知凭据引用失败", ref.status());
      run.smtp_ref = *ref;
      run.store_smtp_secret = true;
      run.created.push_back(*ref);
    } else {
      // A blank password means keeping the credential already configured; it is not added to
      // created, so no undo step deletes it.
      run.smtp_ref = running.notification.smtp_credential_ref;
    }
    if (IsBlank(run.smtp_ref)) return Refuse(kInvalidRequest, "启用 SMTP 通知后必须填写 SMTP 密码或使用已有凭据");
  }

  // The request is const, so a copy carries the newly generated HTTP reference to setup::Apply in
  // place of the one the request named.
  Request applied = req;
  // The mode is trimmed and lowercased first, so " None " also skips the credential handling.
  if (http_enabled && core::ToLower(TrimSpace(req.email_http_auth_mode)) != "none") {
    if (!req.email_http_credentials.empty()) {
      auto normalized = NormalizeHTTPCredentials(req.email_http_credentials, req.email_http_auth_mode);
      if (!normalized.ok()) return Refuse(kInvalidRequest, normalized.status().message(), normalized.status());
      if (deps_.secret_putter == nullptr) return Refuse(kUnavailable, "HTTP 通知敏感凭据存储尚未初始化");
      core::Result<std::string> ref = NewNotificationCredentialRef(deps_.env);
      if (!ref.ok()) return Refuse(kInternal, "生成 HTTP 通知凭据引用失败", ref.status());
      run.http_ref = *ref;
      run.http_credentials = *std::move(normalized);
      run.created.push_back(*ref);
      applied.email_http_credential_ref = *ref;
    } else if (IsBlank(req.email_http_credential_ref)) {
      return Refuse(kInvalidRequest, "启用 HTTP 通知认证后必须填写明文凭据或已有凭据引用");
    }
  }

  config::Config copy = running;
  // With SMTP disabled smtp_ref is still empty, so setup::Apply starts from a copy without the
  // running SMTP reference.
  copy.notification.smtp_credential_ref = run.smtp_ref;
  if (Status s = setup::Apply(&copy, applied, /*dns_test_passed=*/true, deps_.env); !s.ok()) {
    DeleteCreatedReferences(ctx, run);
    return Refuse(kInvalidRequest, s.message(), s);
  }
  return Finish(ctx, req, std::move(copy), run);
}

// Expects a copy that setup::Apply has accepted. The order of the steps matters: each one relies
// on the undo paths covering what the earlier ones did.
ApplyOutcome Applier::Finish(const Context& ctx, const Request& req, config::Config copy, Run& run) const {
  // Steps after the configuration was applied undo the new references first,
  // then the certificate when one was issued.
  auto fail = [&](RefusalKind kind, std::string message, Status cause = Status(),
                  std::string_view certificate_log = {}) -> ApplyOutcome {
    DeleteCreatedReferences(ctx, run);
    // Callers pass a log text only once a certificate exists; without it the certificate rollback
    // is skipped.
    if (!certificate_log.empty()) static_cast<void>(RollbackCertificate(ctx, run, certificate_log));
    return Refuse(kind, std::move(message), std::move(cause));
  };

  if (IsBlank(deps_.config_path)) return fail(kInternal, "服务未配置配置文件路径，无法保存初始化结果");
  // The certificate request below names the hostname as its only domain, so a configuration with a
  // public IP is refused before anything is issued.
  if (!IsBlank(copy.web.public_ip)) {
    return fail(kInvalidRequest, "公网 IP 暂不支持通过 DNS-01 自动申请管理后台证书，请先配置域名或上传自有证书");
  }
  if (!deps_.issue_certificate) return fail(kUnavailable, "初始化证书申请服务尚未配置");

  copy.setup_ready = false;
  const certservice::SetupCertificateRequest cert_request{
      .domains = {copy.web.hostname},
      .certificate_type = "single",
      .provider_id = copy.dns.provider,
      .credential_ref = copy.dns.credential_ref,
      .account_email = copy.admin.email,
      .environment = copy.acme.environment,
      .certificate_root = copy.paths.certificate,
      .backup_root = copy.paths.backup,
  };
  // The long limit applies to issuing alone; the later steps go back to the caller's context.
  auto [issue_ctx, cancel_issue] = Context::WithTimeout(ctx, kIssueTimeout);
  core::Result<certificate::SavedResource> saved = deps_.issue_certificate(issue_ctx, cert_request);
  cancel_issue();
  if (!saved.ok()) return fail(kCertificateFailed, "申请管理后台证书失败，初始化尚未完成", saved.status());
  // Recorded before the files are checked, because RollbackCertificate does nothing while this
  // field is empty.
  run.certificate = *saved;

  // The private key is checked only if the chain passed, so files keeps the first error.
  Status files = CheckSavedFile(saved->fullchain_path, "完整证书链");
  if (files.ok()) files = CheckSavedFile(saved->private_key_path, "私钥");
  if (!files.ok()) {
    return fail(kInternal, "管理后台证书文件校验失败：初始化尚未完成", files, "管理后台证书文件校验失败，且证书回滚失败");
  }
  copy.server.tls_cert = saved->fullchain_path;
  copy.server.tls_key = saved->private_key_path;

  // Secrets are written only after the certificate was issued, so a failed issue leaves none
  // behind. ApplyVerified has already refused a missing secret_putter whenever there is something
  // to store here.
  if (run.http_credentials) {
    if (Status s = deps_.secret_putter->Put(ctx, run.http_ref, *run.http_credentials); !s.ok()) {
      return fail(kInternal, "保存 HTTP 通知凭据失败，初始化尚未完成", s, "保存 HTTP 通知凭据失败，且证书回滚失败");
    }
  }
  if (run.store_smtp_secret) {
    // The username is trimmed but the password is stored exactly as entered, since spaces may
    // belong to it.
    const secretstore::Values smtp{{"username", TrimSpace(req.email_smtp_username)},
                                   {"password", req.email_smtp_password}};
    if (Status s = deps_.secret_putter->Put(ctx, run.smtp_ref, smtp); !s.ok()) {
      return fail(kInternal, "保存 SMTP 通知凭据失败，初始化尚未完成", s, "保存 SMTP 通知凭据失败，且证书回滚失败");
    }
  }

  // Set before Validate so that the configuration is checked in the state in which it will be
  // saved.
  copy.setup_ready = true;
  if (Status s = copy.Validate(); !s.ok()) {
    return fail(kInternal, "初始化证书配置无效：初始化尚未完成", s, "初始化证书配置无效，且证书回滚失败");
  }
  // Has to follow the Put calls, otherwise the references created by this request would not be
  // found yet.
  if (Status s = CheckConfiguredSecrets(ctx, copy, deps_.secret_checker); !s.ok()) {
    return fail(kInvalidRequest, "初始化配置引用的敏感凭据不存在：初始化尚未完成", s, "初始化配置引用的敏感凭据不存在，且证书回滚失败");
  }

  const int port = static_cast<int>(copy.server.port);
  // Stands in when there is no firewall manager. Its created flag is false, so a failed save has
  // no rule to roll back.
  firewall::Result opened{"none", "", port, false, "未配置防火墙管理器，已跳过本机规则创建"};
  if (deps_.firewall != nullptr) {
    auto [fw_ctx, cancel_fw] = Context::WithTimeout(ctx, kFirewallTimeout);
    // This comes directly before the save because fail does not undo firewall rules; a step added
    // in between would have to roll the rule back itself.
    core::Result<firewall::Result> r = deps_.firewall->OpenTCP(fw_ctx, port);
    cancel_fw();
    if (!r.ok()) {
      return fail(kInternal, "自动配置本机防火墙失败，请使用管理员权限重新运行初始化程序", r.status(),
                  "自动配置本机防火墙失败，且证书回滚失败");
    }
    opened = *r;
  }

  const ConfigSaver save = deps_.save_config ? deps_.save_config : DefaultConfigSaver();
  // Does not use fail, since the firewall rule must be undone as well: first the rule, then the
  // certificate, then the references.
  if (Status saved_config = save(copy, deps_.config_path); !saved_config.ok()) {
    Status firewall_undo;
    // Only a rule this call created is removed; one reported as not created is left alone.
    if (opened.created && deps_.firewall != nullptr) {
      firewall_undo = deps_.firewall->Rollback(core::CleanupContext(ctx, kCleanupTimeout), opened);
      if (!firewall_undo.ok() && deps_.logger != nullptr) {
        deps_.logger->Error("保存初始化配置失败，且回滚本机防火墙规则失败",
                            {logging::ErrAttr(firewall_undo), {"rule", opened.rule_name}});
      }
    }
    const Status certificate_undo = RollbackCertificate(ctx, run, "保存初始化配置失败，且初始化证书回滚失败");
    DeleteCreatedReferences(ctx, run);
    // The answer names one failed undo at most, the firewall before the certificate, while the log
    // receives both. The cause stays the save error in each case.
    if (!firewall_undo.ok()) {
      return Refuse(kInternal, "保存初始化配置失败，且自动创建的防火墙规则回滚失败，请手动检查本机防火墙", saved_config);
    }
    if (!certificate_undo.ok()) {
      return Refuse(kInternal, "保存初始化配置失败，且管理后台证书回滚失败，请手动检查证书目录", saved_config);
    }
    return Refuse(kInternal, "保存初始化配置失败", saved_config);
  }

  ApplySuccess success;
  const std::string reset_url = copy.ResetURL();
  success.message = "初始化配置已保存，DNS API 已完成在线验证且凭据已加密保存。" + opened.message +
                    "。请确认云安全组已放行主服务端口 " + std::to_string(port) + "；Kelpo-admin 默认关闭，启动后通过 " +
                    reset_url + " 使用临时重置入口。管理后台证书申请成功。";
  success.status = nlohmann::json{{"server_port", copy.server.port},
                                  {"reset_url", reset_url},
                                  {"web_enabled", copy.web.enabled},
                                  {"https_mode", copy.server.https_mode},
                                  {"firewall", opened}};
  success.firewall = opened;
  // Moved last because the message and status above still read from copy.
  success.config = std::move(copy);
  return success;
}

void Applier::DeleteCreatedReferences(const Context& ctx, const Run& run) const {
  // all_of is true for an empty list, so a run that created nothing returns here and does not log
  // the missing-store text below.
  if (std::all_of(run.created.begin(), run.created.end(), [](const std::string& ref) { return IsBlank(ref); })) {
    return;
  }
  // This text remains only when there is no deleter; otherwise the joined failures replace it, and
  // an empty result means nothing is logged.
  std::string failures = "敏感凭据存储未初始化";
  if (deps_.secret_deleter != nullptr) {
    // A reference whose secret was never stored has nothing to undo.
    failures = core::Join(secretstore::DeleteEach(ctx, *deps_.secret_deleter, run.created, kCleanupTimeout,
                                                  secretstore::MissingSecret::kUndone),
                          "\n");
  }
  if (!failures.empty() && deps_.logger != nullptr) {
    deps_.logger->Error("初始化敏感凭据回滚失败", {{"error", failures}});
  }
}

Status Applier::RollbackCertificate(const Context& ctx, const Run& run, std::string_view log_message) const {
  // OK also covers the case of nothing to do, so a caller sees an error only when a rollback was
  // tried and failed.
  if (!run.certificate || !deps_.rollback_certificate) return Status();
  const Status s = deps_.rollback_certificate(core::CleanupContext(ctx, kCleanupTimeout), *run.certificate);
  if (!s.ok() && deps_.logger != nullptr) deps_.logger->Error(log_message, {logging::ErrAttr(s)});
  return s;
}

void Applier::DeleteDNSCredential(const Context& ctx, const Request& req) const {
  const std::string ref = TrimSpace(req.dns_credential_ref);
  if (ref.empty()) return;
  // The session that vouched for it goes too: a retry must test again.
  deps_.verification->Revoke(ref);
  // Preset for a missing deleter, so that case reaches the same warning as a failed deletion.
  Status s = Status::Error("敏感凭据存储未初始化", core::ErrorKind::kUnavailable);
  if (deps_.secret_deleter != nullptr) {
    s = deps_.secret_deleter->Delete(core::CleanupContext(ctx, kCleanupTimeout), ref);
  }
  // Already gone is what this step wants.
  if (!s.ok() && !s.Has(core::ErrorKind::kNotFound) && deps_.logger != nullptr) {
    deps_.logger->Warn("初始化失败后清理 DNS 凭换失败", {logging::ErrAttr(s)});
  }
}

}  // namespace kelpo::setup
