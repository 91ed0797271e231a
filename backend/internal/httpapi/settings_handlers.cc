// Reading and changing the running configuration. Secrets never appear in
// the view; a patch moves plain credentials into the secret store, accepts a
// new DNS credential only through a verified test session, and answers
// whether the service must be restarted.
#include "backend/internal/httpapi/settings_routes.h"

#include <algorithm>
#include <set>

#include "backend/internal/config/json_codec.h"
#include "backend/internal/core/text.h"
#include "backend/internal/httpapi/bind.h"
#include "backend/internal/httpapi/request_errors.h"
#include "backend/internal/secretstore/rollback.h"
#include "backend/internal/setup/configured_secrets.h"
#include "backend/internal/setup/notification_credentials.h"

namespace kelpo::httpapi {
namespace {

using namespace std::chrono_literals;

// In bytes, 64 KiB; BindJSON gets it as the limit for the request body.
constexpr int64_t kSettingsBodyLimit = 65536;
// DNS credentials stored by the online test live under this prefix.
constexpr std::string_view kDNSRefPrefix = "secret://dns/";

// What a patch carries besides configuration values.
struct SettingsExtras {
  // Tells that the section was present, even if it was empty, so Update can skip the credential
  // work of sections the client did not send.
  bool has_notification = false;
  bool has_dns = false;
  std::optional<std::string> dns_credential_ref, verification_token, test_domain;
  std::optional<std::string> smtp_password;
  std::map<std::string, std::string> http_credentials;
  // The /metrics bearer token in the clear: stored, never configured as is.
  std::optional<std::string> metrics_token;
};

// A token a scraper elsewhere must present; empty removes it.
constexpr size_t kMetricsTokenMin = 16, kMetricsTokenMax = 256;

// Reads one section of the patch, when present, with `read`.
core::Status Section(core::StrictObject& top, const char* name, bool* present,
                     const std::function<void(core::StrictObject&)>& read) {
  // Stays null when the patch lacks the section. That counts as success and leaves the
  // configuration as it was, which is what makes the PUT a partial update.
  const core::Json* raw = nullptr;
  top.Raw(name, &raw);
  if (present != nullptr) *present = raw != nullptr;
  if (raw == nullptr) return core::Status();
  auto section = core::StrictObject::From(*raw, name);
  if (!section.ok()) return section.status();
  read(*section);
  // The readers return no status to this function, so Finish gives the only verdict on the
  // section. Values may already have been written by then, so a caller must discard its target on
  // an error.
  return section->Finish();
}

// Present texts replace the value, trimmed; absent or null ones leave it.
void Trimmed(core::StrictObject& o, const char* key, std::string* out) {
  std::optional<std::string> v;
  o.OptText(key, &v);
  // An empty text is a present value and clears the field; only an absent or null one keeps it.
  if (v) *out = core::TrimSpace(*v);
}

// Keeps the difference between absent and empty, which Trimmed loses: Update treats a present but
// empty DNS field as an incomplete verification, and an absent one as no verification.
std::optional<std::string> TrimmedOpt(core::StrictObject& o, const char* key) {
  std::optional<std::string> v;
  o.OptText(key, &v);
  if (v) *v = core::TrimSpace(*v);
  return v;
}

// Applies every present key of the patch to `cfg`; the values that do not
// belong in the configuration go to `extras`.
core::Status ApplySettingsPatch(const core::Json& body, config::Config* cfg, SettingsExtras* extras) {
  // Runs twice per request, first on a scratch configuration and then on the real copy. Extras are
  // reset at the start so that nothing from the first run lingers. Each section is read only if
  // the ones before it succeeded, so the first error is the one reported.
  auto top = core::StrictObject::From(body);
  if (!top.ok()) return top.status();
  *extras = SettingsExtras{};
  core::Status s = Section(*top, "server", nullptr, [cfg](core::StrictObject& o) {
    Trimmed(o, "host", &cfg->server.host);
    o.Int("port", &cfg->server.port);
    Trimmed(o, "https_mode", &cfg->server.https_mode);
  });
  if (s.ok()) {
    s = Section(*top, "web", nullptr, [cfg](core::StrictObject& o) {
      o.Bool("enabled", &cfg->web.enabled);
      Trimmed(o, "hostname", &cfg->web.hostname);
      Trimmed(o, "public_ip", &cfg->web.public_ip);
    });
  }
  if (s.ok()) {
    s = Section(*top, "paths", nullptr,
                [cfg](core::StrictObject& o) { Trimmed(o, "certificate", &cfg->paths.certificate); });
  }
  if (s.ok()) {
    s = Section(*top, "acme", nullptr, [cfg](core::StrictObject& o) {
      config::ACMEConfig& a = cfg->acme;
      Trimmed(o, "ca", &a.ca);
      Trimmed(o, "environment", &a.environment);
      Trimmed(o, "account_email", &a.account_email);
      o.Int("renewal_check_interval_days", &a.renewal_check_interval_days)
          .Int("renewal_near_expiry_days", &a.renewal_near_expiry_days)
          .Int("renewal_threshold_days", &a.renewal_threshold_days)
          .Int("renewal_urgent_threshold_days", &a.renewal_urgent_threshold_days)
          .Int("renewal_max_retries", &a.renewal_max_retries)
          .Int("renewal_retry_interval_mins", &a.renewal_retry_interval_mins)
          .Int("propagation_timeout_secs", &a.propagation_timeout_secs)
          .Int("propagation_polling_interval_secs", &a.propagation_polling_interval_secs)
          .Bool("ari_enabled", &a.ari_enabled)
          .Int("renewal_parallelism", &a.renewal_parallelism);
    });
  }
  if (s.ok()) {
    // Only the provider goes straight into the configuration. The reference waits in the extras,
    // because it may be adopted only after the verification manager has confirmed it.
    s = Section(*top, "dns", &extras->has_dns, [cfg, extras](core::StrictObject& o) {
      Trimmed(o, "provider", &cfg->dns.provider);
      extras->dns_credential_ref = TrimmedOpt(o, "credential_ref");
      extras->verification_token = TrimmedOpt(o, "verification_token");
      extras->test_domain = TrimmedOpt(o, "test_domain");
    });
  }
  if (s.ok()) {
    s = Section(*top, "notification", &extras->has_notification, [cfg, extras](core::StrictObject& o) {
      config::NotificationConfig& n = cfg->notification;
      o.Bool("http_enabled", &n.http_enabled).Bool("smtp_enabled", &n.smtp_enabled);
      Trimmed(o, "smtp_host", &n.smtp_host);
      o.Int("smtp_port", &n.smtp_port);
      Trimmed(o, "smtp_username", &n.smtp_username);
      Trimmed(o, "smtp_mode", &n.smtp_mode);
      o.Bool("smtp_allow_plaintext_auth", &n.smtp_allow_plaintext_auth);
      // Pairs each JSON key with the field it fills, so a further trimmed text needs just one more
      // entry. The first pair fixes the type and the others convert to it.
      for (const auto& [key, field] : {std::pair{"provider", &n.provider}, {"endpoint", &n.endpoint},
                                       {"http_path", &n.http_path}, {"http_login_path", &n.http_login_path},
                                       {"http_auth_mode", &n.http_auth_mode}, {"event_mode", &n.event_mode},
                                       {"sender_name", &n.sender_name}, {"sender_email", &n.sender_email}}) {
        Trimmed(o, key, field);
      }
      o.Bool("include_deployment_details", &n.include_deployment_details)
          .Bool("include_certificate_serial", &n.include_certificate_serial)
          .Bool("include_management_url", &n.include_management_url);
      // The parsed list alone cannot tell an absent key from an empty list. With the raw pointer,
      // "recipients": [] clears the list, while leaving the key out keeps the stored recipients.
      const core::Json* recipients = nullptr;
      o.Raw("recipients", &recipients);
      std::vector<std::string> list;
      o.TextList("recipients", &list);
      if (recipients != nullptr) {
        for (std::string& r : list) r = core::TrimSpace(r);
        n.recipients = std::move(list);
      }
      o.Int("timeout_secs", &n.timeout_secs).Int("retry_count", &n.retry_count);
      o.IntList("retry_intervals_secs", &n.retry_intervals_secs);
      // Read without trimming, since blanks can be part of a password.
      o.OptText("smtp_password", &extras->smtp_password);
      o.TextMap("http_credentials", &extras->http_credentials);
    });
  }
  if (s.ok()) {
    s = Section(*top, "metrics", nullptr,
                [extras](core::StrictObject& o) { o.OptText("token", &extras->metrics_token); });
  }
  if (!s.ok()) return s;
  // The section readers see only their own objects; this closes the check of the top-level one.
  return top->Finish();
}

// The configuration as its file spells it, cut down to the keys the view
// allows; credential references become "configured" flags.
core::Result<nlohmann::json> SettingsView(const config::Config& c) {
  auto text = config::EncodeConfig(c);
  if (!text.ok()) return text.status();
  // Parsing with exceptions off yields a discarded value on bad input. That is not an object, so
  // the check below turns it into an error status.
  const nlohmann::json file = nlohmann::json::parse(*text, nullptr, false);
  if (!file.is_object()) return core::Status::Error("配置编码结果不是 JSON 对象");
  // An allow list: a key added to the configuration file stays out of the answer until it is named
  // here. A new editable setting needs an entry here as well as a reader in ApplySettingsPatch.
  const std::vector<std::pair<const char*, std::vector<const char*>>> allowed = {
      {"server", {"host", "port", "https_mode"}},
      {"web", {"enabled", "hostname", "public_ip"}},
      {"paths", {"certificate"}},
      {"acme",
       {"ca", "environment", "account_email", "renewal_check_interval_days", "renewal_near_expiry_days",
        "renewal_threshold_days", "renewal_urgent_threshold_days", "renewal_max_retries",
        "renewal_retry_interval_mins", "propagation_timeout_secs", "propagation_polling_interval_secs",
        "ari_enabled", "renewal_parallelism"}},
      {"dns", {"provider", "verification_state"}},
      {"notification",
       {"http_enabled", "smtp_enabled", "smtp_host", "smtp_port", "smtp_username", "smtp_mode",
        "smtp_allow_plaintext_auth", "provider", "endpoint", "http_path", "http_login_path", "http_auth_mode",
        "event_mode", "include_deployment_details", "include_certificate_serial", "include_management_url",
        "sender_name", "sender_email", "recipients", "timeout_secs", "retry_count", "retry_intervals_secs"}},
  };
  nlohmann::json view = nlohmann::json::object();
  for (const auto& [section, keys] : allowed) {
    nlohmann::json& out = view[section] = nlohmann::json::object();
    const nlohmann::json& in = file.value(section, nlohmann::json::object());
    // A key the encoder left out appears as null, so clients find the same set of keys whatever
    // the configuration holds.
    for (const char* key : keys) out[key] = in.value(key, nlohmann::json());
  }
  // Taken from the configuration itself, as the reference is not among the copied keys. A
  // reference of blanks counts as not configured.
  view["dns"]["credential_configured"] = !core::IsBlank(c.dns.credential_ref);
  view["notification"]["smtp_credential_configured"] = !core::IsBlank(c.notification.smtp_credential_ref);
  view["notification"]["http_credential_configured"] = !core::IsBlank(c.notification.http_credential_ref);
  view["metrics"] = {{"token_configured", !core::IsBlank(c.metrics.token_ref)}};
  return view;
}

// Stores `values` under a fresh notification reference, added to `created`.
core::Result<std::string> StoreNotificationSecret(const core::Context& ctx, secretstore::Putter* secrets,
                                                  core::Env* env, const secretstore::Values& values,
                                                  const char* what, std::vector<std::string>* created) {
  if (secrets == nullptr) {
    return core::Status::Error(std::string(what) + " 通知敏感凭据存储尚未初始化", core::ErrorKind::kUnavailable);
  }
  auto ref = setup::NewNotificationCredentialRef(env);
  if (!ref.ok()) return core::Status::Wrap("生成 " + std::string(what) + " 通知凭据引用失败：", ref.status());
  if (core::Status s = secrets->Put(ctx, *ref, values); !s.ok()) {
    return core::Status::Wrap("保存 " + std::string(what) + " 通知凭据失败：", s);
  }
  // Recorded only after Put succeeded, so a rollback names just the entries this request stored.
  created->push_back(*ref);
  return *ref;
}

// Stores the patch's plain notification credentials under fresh references
// and points the configuration at them; every reference stored is added to
// `created`.
core::Status SaveNotificationCredentials(const core::Context& ctx, secretstore::Putter* secrets, core::Env* env,
                                         const SettingsExtras& extras, config::Config* next,
                                         std::vector<std::string>* created) {
  // Works on the patched copy, so the username and the auth mode below are those of this patch
  // when it carries them, and the stored ones otherwise.
  config::NotificationConfig& n = next->notification;
  if (!extras.http_credentials.empty()) {
    // Checked against the auth mode before anything is stored, so credentials that do not fit it
    // leave no entry behind.
    auto normalized = setup::NormalizeHTTPCredentials(extras.http_credentials, n.http_auth_mode);
    if (!normalized.ok()) return normalized.status();
    auto ref = StoreNotificationSecret(ctx, secrets, env, *normalized, "HTTP", created);
    if (!ref.ok()) return ref.status();
    n.http_credential_ref = *ref;
  }
  // An empty password means "keep the current one", which lets a form send the field blank. The
  // metrics token differs: there, empty removes it.
  if (extras.smtp_password && !extras.smtp_password->empty()) {
    const std::string username = core::TrimSpace(n.smtp_username);
    if (username.empty()) {
      return core::Status::Error("填写 SMTP 密码前必须配置 SMTP 用户名", core::ErrorKind::kInvalidArgument);
    }
    // The username is stored beside the password, so the entry holds the complete login. If this
    // step fails after the HTTP credentials were stored, their reference is already in `created`
    // and the caller deletes it.
    auto ref = StoreNotificationSecret(ctx, secrets, env, {{"username", username}, {"password", *extras.smtp_password}},
                                       "SMTP", created);
    if (!ref.ok()) return ref.status();
    n.smtp_credential_ref = *ref;
  }
  return core::Status();
}

// Stores the patch's metrics token under a fresh reference (added to
// `created`) and points the configuration at it; an empty token removes it.
core::Status SaveMetricsToken(const core::Context& ctx, secretstore::Putter* secrets, core::Env* env,
                              const std::string& token, config::Config* next, std::vector<std::string>* created) {
  // Only the reference is dropped here. Update deletes the old secret after the save, when it
  // finds that the new configuration no longer names it.
  if (token.empty()) {
    next->metrics.token_ref.clear();
    return core::Status();
  }
  // Length is counted in bytes and both ends are allowed: 16 and 256 pass, 15 and 257 are refused.
  // Spaces, tabs and line breaks are refused anywhere in the token, not trimmed away.
  if (token.size() < kMetricsTokenMin || token.size() > kMetricsTokenMax ||
      token.find_first_of(" \t\r\n") != std::string::npos) {
    return core::Status::Error("指标访问令牌须为 16 至 256 个字符且不含空白", core::ErrorKind::kInvalidArgument);
  }
  if (secrets == nullptr) return core::Status::Error("敏感凭据存储尚未初始化", core::ErrorKind::kUnavailable);
  auto ref = setup::NewSecretRef(env, setup::kMetricsTokenRefPrefix);
  if (!ref.ok()) return core::Status::Wrap("生成指标访问令牌引用失败：", ref.status());
  if (core::Status s = secrets->Put(ctx, *ref, {{"token", token}}); !s.ok()) {
    return core::Status::Wrap("保存指标访问令牌失败：", s);
  }
  created->push_back(*ref);
  next->metrics.token_ref = *ref;
  return core::Status();
}

// Kept apart from RestartNeeded because Update words its message differently when the listener
// itself changed.
bool ListenerChanged(const config::Config& a, const config::Config& b) {
  return a.server.host != b.server.host || a.server.port != b.server.port || a.server.https_mode != b.server.https_mode;
}

// What the running services took at start and cannot swap while running:
// the listener, the web switch, the certificate root and the ACME
// propagation wait. DNS, mail, the renewal policy and the ACME account reach
// the services at once.
bool RestartNeeded(const config::Config& a, const config::Config& b) {
  const config::ACMEConfig& x = a.acme;
  const config::ACMEConfig& y = b.acme;
  const bool propagation_changed = x.propagation_timeout_secs != y.propagation_timeout_secs ||
                                   x.propagation_polling_interval_secs != y.propagation_polling_interval_secs;
  // Includes the listener, so a listener change always implies a restart. The web hostname and
  // public IP are not compared, and changing only those does not ask for one.
  return ListenerChanged(a, b) || a.web.enabled != b.web.enabled || a.paths.certificate != b.paths.certificate ||
         propagation_changed;
}

// Deletes each reference once (and ends the DNS test sessions naming it),
// to the end even when the client has gone; the failures come back joined.
core::Status DeleteSecrets(const core::Context& ctx, secretstore::Deleter* secrets,
                           setup::DNSVerificationManager* sessions, const std::vector<std::string>& refs) {
  // Without a deleter this reports success; no secret is deleted and no session revoked.
  if (secrets == nullptr) return core::Status();
  const std::vector<std::string> failures = secretstore::DeleteEach(
      ctx, *secrets, refs, 30s, secretstore::MissingSecret::kFailure, [sessions](const std::string& ref) {
        // No session may vouch for a reference whose secret is going away.
        if (sessions != nullptr) sessions->Revoke(ref);
      });
  return failures.empty() ? core::Status() : core::Status::Error(core::Join(failures, "; "));
}

}  // namespace

void RegisterSettingsRoutes(RouteGroup& admin, SettingsRoutes deps) {
  // Both routes capture the same shared pointer, which keeps the handler object alive for as long
  // as either route exists.
  auto h = std::make_shared<const SettingsHandlers>(std::move(deps));
  admin.Handle("GET", "/settings", [h](Request& q, Response& s) { h->Get(q, s); });
  admin.Handle("PUT", "/settings", [h](Request& q, Response& s) { h->Update(q, s); });
}

// Used in two directions: before a save it removes the secrets just created, and after one it
// removes those that were replaced.
core::Status SettingsHandlers::RollbackCredentials(const core::Context& ctx,
                                                   const std::vector<std::string>& refs) const {
  return DeleteSecrets(ctx, d_.secret_deleter, d_.verification, refs);
}

void SettingsHandlers::Get(Request& req, Response& res) const {
  auto view = SettingsView(d_.config->Current());
  if (!view.ok()) return WriteError(d_.logger, req, res, 500, "读取设置失败", view.status());
  WriteJSON(res, 200, *view);
}

void SettingsHandlers::Update(Request& req, Response& res) const {
  // Checked before the body is read or any secret is stored, since nothing could be saved without
  // a path.
  if (core::IsBlank(d_.config_path)) {
    return WriteError(d_.logger, req, res, 500, "配置文件路径未配置", core::Status::Error("配置文件路径为空"));
  }
  auto body = BindJSON(&req, kSettingsBodyLimit);
  SettingsExtras extras;
  if (body.ok()) {
    // A trial run on a throwaway configuration, so a malformed patch is refused before the write
    // lock is taken. Both kinds of body error then share the 400 answer below.
    config::Config scratch;
    if (core::Status s = ApplySettingsPatch(*body, &scratch, &extras); !s.ok()) body = s;
  }
  if (!body.ok()) return WriteError(d_.logger, req, res, 400, "设置请求格式不正确", body.status());

  // Held from reading the old configuration until the new one has been handed over. Two patches
  // arriving together therefore run one after the other, and the second builds on the first
  // instead of overwriting it.
  LiveConfig::Writer live = d_.config->Write();
  // A copy, so the comparisons further down still see the old values after `*live` is overwritten.
  const config::Config previous = *live;
  config::Config next = previous;
  // Plain WriteError is enough here, as no secret has been stored yet. From the next steps on,
  // failures must go through `fail`.
  if (core::Status s = ApplySettingsPatch(*body, &next, &extras); !s.ok()) {
    return WriteError(d_.logger, req, res, 400, "设置请求格式不正确", s);
  }
  next.Normalize();
  std::vector<std::string> created;
  // Captures `created` by reference and so rolls back whatever it holds at the moment of failure.
  // A rollback error is only logged; the client gets the original cause.
  auto fail = [&](int status, const char* message, const core::Status& cause) {
    if (core::Status s = RollbackCredentials(req.ctx, created); !s.ok() && d_.logger != nullptr) {
      d_.logger->Error("设置敏感凭据回滚失败", {logging::ErrAttr(s)});
    }
    WriteError(d_.logger, req, res, status, message, cause);
  };

  if (extras.has_notification) {
    if (core::Status s = SaveNotificationCredentials(req.ctx, d_.secret_putter, d_.env, extras, &next, &created);
        !s.ok()) {
      return fail(400, "保存通知凭据失败", s);
    }
  }
  // Tests for presence, not content: an empty token has to get through to remove the configured
  // one.
  if (extras.metrics_token) {
    if (core::Status s = SaveMetricsToken(req.ctx, d_.secret_putter, d_.env, *extras.metrics_token, &next, &created);
        !s.ok()) {
      return fail(400, "保存指标访问令牌失败", s);
    }
  }
  bool verified_dns = false;
  if (extras.has_dns) {
    // Any one of the three keys starts a verification, even with an empty value, and then all
    // three must be filled in. Sending only a provider takes the other branch.
    const bool verification = extras.dns_credential_ref || extras.verification_token || extras.test_domain;
    core::Status s;
    if (verification) {
      if (d_.verification == nullptr) {
        s = core::Status::Error("DNS 在线验证服务尚未初始化", core::ErrorKind::kUnavailable);
      } else if (core::IsBlank(extras.dns_credential_ref.value_or("")) ||
                 core::IsBlank(extras.verification_token.value_or("")) ||
                 core::IsBlank(extras.test_domain.value_or(""))) {
        s = core::Status::Error("DNS 验证参数不完整，请先完成在线测试", core::ErrorKind::kInvalidArgument);
      } else {
        // Checks the token against the provider of the patched copy, so a test made for one
        // provider cannot confirm a credential for another. The token is not consumed until the
        // settings are saved.
        s = d_.verification->Check(*extras.verification_token, next.dns.provider, *extras.dns_credential_ref,
                              *extras.test_domain);
      }
      if (s.ok()) {
        next.dns.credential_ref = *extras.dns_credential_ref;
        next.dns.verification_state = "verified";
        verified_dns = true;
      }
    } else if (core::TrimSpace(next.dns.provider) != core::TrimSpace(previous.dns.provider)) {
      // The old credential belongs to the old provider, so it is dropped and the state returns to
      // pending. A patch that repeats the current provider leaves both alone.
      next.dns.credential_ref.clear();
      next.dns.verification_state = "pending";
    }
    if (!s.ok()) {
      // The tested credential is dropped with the refused change, but only a
      // DNS test's own entry that nothing in the configuration uses.
      const std::string given = core::TrimSpace(extras.dns_credential_ref.value_or(""));
      const auto& n = previous.notification;
      if (given.starts_with(kDNSRefPrefix) && given != core::TrimSpace(previous.dns.credential_ref) &&
          given != core::TrimSpace(n.http_credential_ref) && given != core::TrimSpace(n.smtp_credential_ref)) {
        created.push_back(given);
      }
      return fail(400, "保存 DNS 设置失败", s);
    }
    // From here the tested secret counts as created by this request, so a later failure removes
    // it. A reference equal to the configured one is left out, or a failed validation would delete
    // the credential in use.
    if (verified_dns && next.dns.credential_ref != previous.dns.credential_ref) {
      created.push_back(next.dns.credential_ref);
    }
  }
  // Runs after the references are in place, so it judges the configuration exactly as it would be
  // saved.
  if (core::Status s = next.Validate(); !s.ok()) return fail(400, "设置内容校验失败", s);
  if (d_.secret_checker != nullptr) {
    if (core::Status s = setup::CheckConfiguredSecrets(req.ctx, next, d_.secret_checker); !s.ok()) {
      return fail(400, "设置内容校验失败", s);
    }
  }
  // The file is written before the running configuration changes. If writing fails, the service
  // goes on with the old settings and the new secrets are removed; after this point nothing is
  // rolled back.
  if (core::Status s = next.Save(d_.config_path); !s.ok()) return fail(500, "保存设置失败", s);

  const bool listener = ListenerChanged(previous, next);
  const bool restart = RestartNeeded(previous, next);
  if (d_.update_renewal_policy) d_.update_renewal_policy(certservice::RenewalPolicyFromConfig(next.acme));
  *live = next;

  std::vector<std::string> replaced;
  // Compared by value across all four fields, so a secret that moved from one field to another is
  // kept. If the token goes from "m1" to empty, "m1" is missing from the set and is deleted.
  const std::set<std::string> kept{core::TrimSpace(next.dns.credential_ref),
                                   core::TrimSpace(next.notification.http_credential_ref),
                                   core::TrimSpace(next.notification.smtp_credential_ref),
                                   core::TrimSpace(next.metrics.token_ref)};
  for (const std::string* ref : {&previous.dns.credential_ref, &previous.notification.http_credential_ref,
                                 &previous.notification.smtp_credential_ref, &previous.metrics.token_ref}) {
    // The reference is kept as it was spelled, untrimmed, which the search for the old DNS
    // reference below relies on.
    if (!core::IsBlank(*ref) && !kept.contains(core::TrimSpace(*ref))) replaced.push_back(*ref);
  }
  // Handed over under the lock, so the services see saves in their order. A
  // replaced DNS credential is deleted only once no certificate operation
  // still works with the configuration that named it.
  if (d_.apply_configuration) {
    std::function<void()> retire;
    // Finds nothing when the DNS credential was kept or was blank before. `retire` then stays
    // empty, and whoever receives it must test it before calling.
    const auto old_dns = std::find(replaced.begin(), replaced.end(), previous.dns.credential_ref);
    if (old_dns != replaced.end()) {
      // Captures by value because it may run long after this request has ended. The store, the
      // session manager and the logger are bare pointers and must outlive it.
      retire = [secrets = d_.secret_deleter, sessions = d_.verification, logger = d_.logger, ref = *old_dns] {
        // A background context, since the request's own may be cancelled by the time this runs.
        const core::Status s = DeleteSecrets(core::Context::Background(), secrets, sessions, {ref});
        if (!s.ok() && logger != nullptr) logger->Warn("清理已替换的敏感凭据失败", {logging::ErrAttr(s)});
      };
      // Taken off the list so that the cleanup below does not delete it early. Without an
      // `apply_configuration` hook it stays listed and is deleted there with the rest.
      replaced.erase(old_dns);
    }
    d_.apply_configuration(next, std::move(retire));
  }
  // Released before the remaining deletions, so slow secret store calls do not hold up other
  // readers and writers of the configuration.
  live.Unlock();

  // The new settings are already in force, so a failed cleanup is logged as a warning and the
  // request still succeeds.
  if (core::Status s = RollbackCredentials(req.ctx, replaced); !s.ok() && d_.logger != nullptr) {
    d_.logger->Warn("清理已替换的敏感凭据失败", {logging::ErrAttr(s)});
  }
  // Spends the token only now, so it is not used up by a change that was never saved. A failure
  // here cannot undo the save and is only logged.
  if (verified_dns) {
    if (core::Status s = d_.verification->Consume(*extras.verification_token, next.dns.provider,
                                                  next.dns.credential_ref, *extras.test_domain);
        !s.ok() && d_.logger != nullptr) {
      d_.logger->Warn("系统设置已保存，但清理 DNS 验证令牌失败", {logging::ErrAttr(s)});
    }
  }
  // The listener is tested first: if the port and the certificate directory both changed, the
  // message names the listener, and `restart_required` is true in either case.
  const char* message = listener  ? "设置已保存；服务监听地址、端口或 HTTPS 模式已变更，请重启 Kelpo 服务"
                        : restart ? "设置已保存；Web 页面开关、证书目录或 DNS 传播检查参数已变更，请重启 Kelpo 服务"
                                  : "设置已保存";
  // Built from the local copy, so the answer shows what this request saved even if another save
  // has followed since the lock was released.
  auto view = SettingsView(next);
  if (!view.ok()) return WriteError(d_.logger, req, res, 500, "读取设置失败", view.status());
  WriteJSON(res, 200, {{"settings", *view}, {"restart_required", restart}, {"message", message}});
}

}  // namespace kelpo::httpapi
