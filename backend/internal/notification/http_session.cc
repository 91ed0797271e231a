/*
 * Logs in to the mail API with an account and password and turns the answer into the session that
 * later requests carry. The credential, URL and body are checked before any network call. The
 * answer is then judged in order: transport, HTTP status, business code in the body, and finally
 * whether it brought a usable cookie. Each failure returns its own message, and none of these
 * messages is built from the password.
 */
#include "backend/internal/notification/http_session.h"

#include <nlohmann/json.hpp>

#include "backend/internal/core/text.h"
#include "backend/internal/notification/credentials.h"
#include "backend/internal/notification/endpoint_url.h"
#include "backend/internal/notification/payload.h"

namespace kelpo::notification {
namespace {

using core::Status;

// Login answers are read up to this size; anything beyond is cut off.
constexpr size_t kLoginBodyLimit = 64 * 1024;
// Transport cap of a login answer (larger answers fail instead of being cut).
constexpr size_t kLoginTransportLimit = 1024 * 1024;

struct Cookie {
  std::string name, value;
};

// The name=value pair of a Set-Cookie value; false for a malformed one.
bool ParseSetCookie(std::string_view header, Cookie* out) {
  // Attributes after the first semicolon are dropped: "sid=s1; Path=/; HttpOnly" gives "sid=s1".
  // Without a semicolon the whole header is used.
  const std::string pair = core::TrimSpace(header.substr(0, header.find(';')));
  const size_t eq = pair.find('=');
  if (eq == std::string::npos) return false;
  std::string name = core::TrimSpace(pair.substr(0, eq));
  // An empty name or one with characters outside the HTTP token set would corrupt the Cookie
  // header built from it.
  if (!IsHTTPToken(name)) return false;
  std::string value = core::TrimSpace(pair.substr(eq + 1));
  // The length check keeps a single quote character from being taken as both the opening and the
  // closing one.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  *out = Cookie{std::move(name), std::move(value)};
  return true;
}

}  // namespace

core::Result<MailAPISession> LoginMailAPI(const core::Context& ctx, httpclient::Client* http,
                                          const config::NotificationConfig& settings,
                                          const secretstore::Values& credential, std::chrono::milliseconds timeout) {
  const std::string account = FirstNonBlank(credential, {"account", "username", "identifier"});
  const auto pw = credential.find("password");
  // The missing entry must be tested before its value is read. The password is only checked for
  // being empty and is sent unchanged, since blanks may belong to it.
  if (account.empty() || pw == credential.end() || pw->second.empty()) {
    return Status::Error("HTTP 通知会话凭据必须包含账号和密码", core::ErrorKind::kInvalidArgument);
  }
  auto url = BuildMailAPIURL(settings.endpoint, settings.http_login_path);
  if (!url.ok()) return url.status();
  auto body = EncodeLoginBody(account, pw->second);
  if (!body.ok()) return Status::Wrap("编码 HTTP 通知登录请求失败：", body.status());

  httpclient::Request req;
  req.method = "POST";
  req.url = url->url;
  req.body = std::move(*body);
  req.timeout = timeout;
  req.max_response_bytes = kLoginTransportLimit;
  req.headers = {{"Content-Type", "application/json; charset=utf-8"},
                 {"Accept", "application/json"},
                 {"Origin", url->origin},
                 {"Referer", url->origin + "/"}};
  auto resp = http->Do(ctx, req);
  if (!resp.ok()) return Status::Wrap("请求 HTTP 通知登录接口失败：", resp.status());
  if (resp->status < 200 || resp->status > 299) {
    return Status::Error("HTTP 通知登录接口返回 HTTP " + std::to_string(resp->status), core::ErrorKind::kUnavailable);
  }
  // The cut can leave incomplete JSON, which then counts as no business answer.
  const std::string_view answer = std::string_view(resp->body).substr(0, kLoginBodyLimit);
  if (!answer.empty()) {
    const auto doc = nlohmann::json::parse(answer, nullptr, false);
    // Parsing does not throw, so plain text or broken JSON simply fails is_object. An errorNo that
    // is missing or a string is ignored too.
    if (doc.is_object() && doc.contains("errorNo") && doc["errorNo"].is_number_integer()) {
      const int64_t code = doc["errorNo"].get<int64_t>();
      if (code != 0) {
        std::string msg;
        if (doc.contains("errorMsg") && doc["errorMsg"].is_string()) {
          msg = core::TrimSpace(doc["errorMsg"].get<std::string>());
        }
        std::string text = "HTTP 通知登录失败，错误码 " + std::to_string(code);
        if (!msg.empty()) text += "：" + msg;
        return Status::Error(std::move(text));
      }
    }
  }

  MailAPISession session;
  session.origin = url->origin;
  for (const auto& header : resp->Headers("set-cookie")) {
    Cookie c;
    // A malformed cookie is skipped without failing the login; the check after the loop catches
    // the case where none is left.
    if (!ParseSetCookie(header, &c)) continue;
    if (!session.cookie.empty()) session.cookie += "; ";
    session.cookie += c.name + "=" + c.value;
    // The cookie also stays in the Cookie string; if the name occurs twice, the later value
    // becomes the token.
    if (c.name == kCSRFCookie) session.csrf = c.value;
  }
  if (session.cookie.empty()) return Status::Error("HTTP 通知登录成功但未返回会话 Cookie");
  return session;
}

}  // namespace kelpo::notification
