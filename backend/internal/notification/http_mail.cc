/*
 * Posts one mail as JSON to the external mail API and repeats failed attempts under the retry
 * policy. DeliverHTTP checks the preconditions and hands over to an HTTPDelivery, whose Run
 * prepares what stays the same for the whole delivery: body, URL, credential, first login and
 * request ID. Each attempt then builds fresh headers, sends the request and judges both the HTTP
 * status and the error code in the answer. An answer that reports an expired session makes Run log
 * in again before the next attempt.
 */
#include "backend/internal/notification/http_mail.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>

#include <nlohmann/json.hpp>

#include "backend/internal/core/digest.h"
#include "backend/internal/core/text.h"
#include "backend/internal/notification/credentials.h"
#include "backend/internal/notification/endpoint_url.h"
#include "backend/internal/notification/http_session.h"
#include "backend/internal/notification/payload.h"
#include "backend/internal/notification/retry.h"

namespace kelpo::notification {
namespace {

using core::Status;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Header names the custom headers must not replace: they carry the body
// type, the session, the origin checks and the authentication.
constexpr std::array<std::string_view, 10> kProtectedHeaders = {
    "accept", "cookie", "origin", "referer", "content-type", "x-csrf-token", "authorization",
    "x-kelpo-signature", "x-kelpo-timestamp", "x-kelpo-request-id"};

// Names are compared without regard to case, so the earlier entry is removed even if spelled
// differently, and the new one goes to the end with its own spelling.
void SetHeader(Headers& headers, const std::string& name, std::string value) {
  const std::string lower = core::ToLower(name);
  std::erase_if(headers, [&](const auto& h) { return core::ToLower(h.first) == lower; });
  headers.emplace_back(name, std::move(value));
}

// An answer that says the login session is no longer valid; the next
// attempt logs in again.
struct AttemptError {
  Status status;
  // Has an effect only in session mode; Run ignores it in the others.
  bool session_expired = false;
};

// Callers pass 0 for the code that does not apply; a non-zero HTTP status decides the wording.
Status SessionExpiredStatus(int64_t status_code, int64_t business_code) {
  if (status_code != 0) {
    return Status::Error("邮件服务登录会话已失效，HTTP 状态码 " + std::to_string(status_code));
  }
  return Status::Error("邮件服务登录会话已失效，业务错误码 " + std::to_string(business_code));
}

// Gives a code only for a JSON object whose "errorNo" is a non-zero integer: {"errorNo":401} gives
// 401, while {"errorNo":"401"}, {"errorNo":0}, an empty body and plain text give nothing. With a
// 2xx status, nothing means success.
std::optional<int64_t> BusinessErrorCode(const std::string& body) {
  if (body.empty()) return std::nullopt;
  // With exceptions turned off, invalid JSON yields a discarded value, which is not an object and
  // so fails the next check.
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object() || !doc.contains("errorNo") || !doc["errorNo"].is_number_integer()) return std::nullopt;
  const int64_t code = doc["errorNo"].get<int64_t>();
  if (code == 0) return std::nullopt;
  return code;
}

// Holds the state of a single delivery. Settings and collaborators are kept by reference and must
// outlive it. Run has to fill the members before Attempt reads them.
class HTTPDelivery {
 public:
  HTTPDelivery(const config::NotificationConfig& settings, const Collaborators& deps)
      : settings_(settings),
        deps_(deps),
        timeout_(std::chrono::seconds(std::max<int64_t>(settings.timeout_secs, 1))) {}

  Status Run(const core::Context& ctx, const MailContent& mail) {
    // The body is encoded once, so every attempt sends the same bytes.
    auto body = EncodeMailPayload(mail);
    if (!body.ok()) return Status::Wrap("编码邮件通知失败：", body.status());
    body_ = std::move(*body);
    auto url = BuildMailAPIURL(settings_.endpoint, settings_.http_path);
    if (!url.ok()) return url.status();
    url_ = url->url;

    const std::string& mode = settings_.http_auth_mode;
    // This has to come before Login, which passes the stored credential on.
    if (mode != "none" && !mode.empty()) KELPO_RETURN_IF_ERROR(ReadCredential(ctx));
    const bool session_mode = mode == "session";
    // The first login is outside the retry loop: if it fails, the delivery ends without an attempt
    // to send.
    if (session_mode) KELPO_RETURN_IF_ERROR(Login(ctx));

    // One ID serves all attempts of this delivery, so a repeated request carries the same one. An
    // empty ID ends the delivery before anything is posted.
    request_id_ = deps_.request_id ? deps_.request_id() : NewRequestID(deps_.env);
    if (request_id_.empty()) return Status::Error("生成通知请求 ID 失败");

    // Lives outside the lambda because it carries the outcome of one attempt over to the next.
    bool relogin = false;
    const RetryPolicy policy{settings_.retry_count, settings_.retry_intervals_secs};
    return RunWithRetries(ctx, deps_.env, policy, "发送邮件通知失败", [&](int64_t) -> Status {
      if (session_mode && relogin) {
        // If this login fails, the flag stays set and a further attempt starts with a login again.
        KELPO_RETURN_IF_ERROR(Login(ctx));
        relogin = false;
      }
      AttemptError err = Attempt(ctx);
      relogin = err.session_expired;
      return err.status;
    });
  }

 private:
  Status ReadCredential(const core::Context& ctx) {
    if (deps_.credentials == nullptr) return Status::Error("HTTP 通知凭据存储未配置", core::ErrorKind::kUnavailable);
    const std::string ref = core::TrimSpace(settings_.http_credential_ref);
    if (ref.empty()) return Status::Error("HTTP 通知凭据引用不能为空", core::ErrorKind::kInvalidArgument);
    auto values = deps_.credentials->Get(ctx, ref);
    if (!values.ok()) return Status::Wrap("读取 HTTP 通知凭据失败：", values.status());
    credential_ = std::move(*values);
    return Status::OK();
  }

  Status Login(const core::Context& ctx) {
    auto session = LoginMailAPI(ctx, deps_.http, settings_, credential_, timeout_);
    if (!session.ok()) return session.status();
    // The session is replaced as a whole, so no cookie or CSRF token of the old one is left
    // behind.
    session_ = std::move(*session);
    return Status::OK();
  }

  // Custom headers, then the authentication headers of the mode.
  Status AddHeaders(Headers& headers, const std::string& timestamp) const {
    if (settings_.http_auth_mode == "session") {
      // The cookie is required, whereas the CSRF token is sent only if the login supplied one.
      if (session_.cookie.empty()) return Status::Error("HTTP 通知登录会话为空");
      headers.emplace_back("Cookie", session_.cookie);
      if (!session_.csrf.empty()) headers.emplace_back("X-CSRF-Token", session_.csrf);
      headers.emplace_back("Origin", session_.origin);
      headers.emplace_back("Referer", session_.origin + "/");
    }
    if (settings_.http_headers) {
      for (const auto& [raw_key, value] : *settings_.http_headers) {
        const std::string key = core::TrimSpace(raw_key);
        // A name must be one HTTP token so it cannot smuggle in a second header line or name.
        const bool valid_name = IsHTTPToken(key);
        // CR or LF would end the header line. The explicit length of 3 is needed because the NUL
        // would otherwise end the search set early.
        if (!valid_name || value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
          return Status::Error("HTTP 自定义请求头无效：" + raw_key, core::ErrorKind::kInvalidArgument);
        }
        // The protected names are stored in lower case, so "X-CSRF-Token" is caught only after
        // this conversion.
        const std::string lower = core::ToLower(key);
        if (std::find(kProtectedHeaders.begin(), kProtectedHeaders.end(), lower) != kProtectedHeaders.end()) {
          return Status::Error("HTTP 自定义请求头不允许覆盖安全头：" + key, core::ErrorKind::kInvalidArgument);
        }
        // Names set by the code itself were refused above, so this can replace only an earlier
        // custom header.
        SetHeader(headers, key, value);
      }
    }
    const std::string& mode = settings_.http_auth_mode;
    if (mode == "none" || mode.empty() || mode == "session") return Status::OK();
    if (mode == "bearer") {
      const std::string token = FirstNonBlank(credential_, {"token", "access_token"});
      if (token.empty()) return Status::Error("HTTP Bearer 凭据中缺少 Token", core::ErrorKind::kInvalidArgument);
      headers.emplace_back("Authorization", "Bearer " + token);
      return Status::OK();
    }
    if (mode == "hmac_sha256") {
      const std::string key = FirstNonBlank(credential_, {"secret", "hmac_secret", "key", "token"});
      if (key.empty()) return Status::Error("HTTP HMAC 凭据中缺少签名密钥", core::ErrorKind::kInvalidArgument);
      // The signature covers timestamp, request ID and body, joined by dots. The first two also
      // travel as headers, so the receiver can rebuild the text; any change to the format must be
      // made on both sides.
      const std::string signed_text = timestamp + "." + request_id_ + "." + body_;
      headers.emplace_back("X-Kelpo-Signature", "sha256=" + core::Hex(core::HmacSha256(key, signed_text)));
      return Status::OK();
    }
    return Status::Error("HTTP 通知认证方式无效：" + mode, core::ErrorKind::kInvalidArgument);
  }

  AttemptError Attempt(const core::Context& ctx) const {
    // Taken anew for each attempt, in whole seconds since the Unix epoch. The same string goes
    // into the header and the signature, which must agree.
    const auto now = std::chrono::floor<std::chrono::seconds>(deps_.env->Now());
    const std::string timestamp = std::to_string(now.time_since_epoch().count());
    httpclient::Request req;
    req.method = "POST";
    req.url = url_;
    req.body = body_;
    req.timeout = timeout_;
    // One byte over the limit is enough to tell an oversized answer.
    req.max_response_bytes = kMaxMailAPIResponse + 1;
    req.headers = {{"Content-Type", "application/json; charset=utf-8"},
                   {"Accept", "application/json"},
                   {"X-Kelpo-Request-Id", request_id_},
                   {"X-Kelpo-Timestamp", timestamp}};
    // A header or credential error returns here, before any request is sent.
    if (Status s = AddHeaders(req.headers, timestamp); !s.ok()) return {s};

    auto resp = deps_.http->Do(ctx, req);
    // An oversized answer can show up in two ways: as a body above the limit or as the client's
    // own error. Exactly 65536 bytes are still accepted.
    const bool too_large = resp.ok() ? resp->body.size() > kMaxMailAPIResponse
                                     : resp.status().Contains(httpclient::BodyTooLarge());
    if (too_large) return {Status::Error("邮件服务响应超过允许大小")};
    if (!resp.ok()) return {Status::Wrap("请求邮件服务失败：", resp.status())};
    const long code = resp->status;
    if (code >= 200 && code <= 299) {
      // A 2xx status alone is not success: the body may still carry an error code, and 401 or 403
      // there is treated like the HTTP status of the same number.
      const auto business = BusinessErrorCode(resp->body);
      if (!business) return {};
      if (*business == 401 || *business == 403) return {SessionExpiredStatus(0, *business), true};
      return {Status::Error("邮件服务业务失败，错误码 " + std::to_string(*business))};
    }
    if (code == 401 || code == 403) return {SessionExpiredStatus(code, 0), true};
    return {Status::Error("邮件服务返回 HTTP " + std::to_string(code), core::ErrorKind::kUnavailable)};
  }

  const config::NotificationConfig& settings_;
  const Collaborators& deps_;
  const std::chrono::milliseconds timeout_;
  std::string body_;
  std::string url_;
  std::string request_id_;
  secretstore::Values credential_;
  MailAPISession session_;
};

}  // namespace

core::Status DeliverHTTP(const core::Context& ctx, const config::NotificationConfig& settings,
                         const Collaborators& deps, const MailContent& mail) {
  // Comes first so that a disabled channel succeeds even without an HTTP client or environment.
  if (!settings.http_enabled) return Status::OK();
  if (deps.http == nullptr || deps.env == nullptr) return Status::Error("通知服务未初始化");
  KELPO_RETURN_IF_ERROR(ctx.Err());
  HTTPDelivery delivery(settings, deps);
  return delivery.Run(ctx, mail);
}

}  // namespace kelpo::notification
