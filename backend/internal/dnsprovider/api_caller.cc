/*
 * Sends API requests, waits out rate limits and builds error messages free of the client's
 * secrets. Send asks its builder for a new request on each attempt and hands back the first answer
 * that is not throttled, whatever its status; the caller then passes it to JSONBody or HTTPFail.
 * Text quoted from a service goes through Scrub, which relies on the secret list prepared once in
 * the constructor. PollUntil is a separate waiting loop on the same injected clock and sleep.
 */
#include "backend/internal/dnsprovider/api_caller.h"

#include <algorithm>
#include <ctime>

#include "backend/internal/core/text.h"
#include "backend/internal/core/timefmt.h"
#include "backend/internal/dnsprovider/canonical.h"

namespace kelpo::dnsprovider {
namespace {

using core::Status;

// Counted in bytes, before the ellipsis is added.
constexpr size_t kMaxShownText = 300;
constexpr core::Duration kMaxBackoff = std::chrono::seconds(30);

// Retry-After as delay seconds or an HTTP date.
std::optional<core::Duration> ParseRetryAfter(const std::string& value, core::TimePoint now) {
  // An absent, blank or unreadable value gives nullopt, which makes RetryDelay fall back to its
  // own backoff. A date already past gives zero, meaning retry at once.
  const std::string text = core::TrimSpace(value);
  if (text.empty()) return std::nullopt;
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Six digits at most reach stol, so the conversion cannot overflow.
    if (text.size() > 6) return kMaxBackoff * 1000;  // absurdly long: beyond any budget
    return std::chrono::seconds(std::stol(text));
  }
  // An HTTP date is in GMT, hence timegm, which ignores the local time zone.
  std::tm tm{};
  if (strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm) == nullptr) return std::nullopt;
  const core::TimePoint at(std::chrono::seconds(timegm(&tm)));
  return at > now ? at - now : core::Duration::zero();
}

}  // namespace

APICaller::APICaller(Options options, ClientDeps deps) : options_(std::move(options)), deps_(deps) {
  // Services quote requests back percent-encoded, in a signed string even twice.
  std::vector<std::string> forms;
  for (const std::string& secret : options_.secrets) {
    // An empty secret would match at every position in Scrub and fill the text with asterisks.
    if (secret.empty()) continue;
    // A secret "a+b" is stored as "a+b", "a%2Bb" and "a%252Bb"; one made of unreserved characters
    // has three equal forms and is kept once.
    for (const std::string& form : {secret, PercentEncode(secret), PercentEncode(PercentEncode(secret))}) {
      if (std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(form);
    }
  }
  options_.secrets = std::move(forms);
  // Longest first, so a secret containing another is blanked whole.
  std::sort(options_.secrets.begin(), options_.secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

// The request makers below build on this, so the timeout and the response cap are applied in one
// place.
httpclient::Request APICaller::NewRequest(std::string method, std::string url) const {
  httpclient::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.timeout = options_.request_timeout;
  request.max_response_bytes = options_.max_response_bytes;
  return request;
}

httpclient::Request APICaller::BearerJSON(std::string method, std::string url, const std::string& token,
                                          const std::string& body) const {
  httpclient::Request request = NewRequest(std::move(method), std::move(url));
  request.headers = {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}};
  if (!body.empty()) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = body;
  }
  return request;
}

// Content-Type joins the headers before `sign` runs, so a signer that covers the headers covers it
// too. Host is passed to `sign` as a field of the request and only added to the headers actually
// sent. The query is sent in its canonical form, the same text that SignV4 signs.
httpclient::Request APICaller::Signed(const std::string& origin, SignableRequest to_sign,
                                      const std::string& content_type,
                                      const std::function<Params(const SignableRequest&)>& sign) const {
  if (!to_sign.body.empty()) to_sign.headers.emplace_back("Content-Type", content_type);
  std::string url = origin + to_sign.path;
  if (!to_sign.query.empty()) url += "?" + CanonicalQuery(to_sign.query);
  httpclient::Request request = NewRequest(to_sign.method, url);
  request.headers = to_sign.headers;
  request.headers.emplace_back("Host", to_sign.host);
  for (auto& h : sign(to_sign)) request.headers.push_back(std::move(h));
  request.body = to_sign.body;
  return request;
}

// Secrets are blanked before the text is shortened; the other way round, a secret lying across the
// cut would no longer match and its first part would be shown.
std::string APICaller::Scrub(std::string text) const {
  for (const std::string& secret : options_.secrets) {
    // The search resumes after the three asterisks, so a secret that itself contains '*' cannot
    // match its own replacement for ever.
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
  for (char& c : text) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  text = core::TrimSpace(text);
  if (text.size() > kMaxShownText) {
    // If byte 300 is a continuation byte, the cut moves back to the start of that character, so
    // one occupying bytes 299 to 301 is dropped whole.
    size_t cut = kMaxShownText;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // keep UTF-8 whole
    text = text.substr(0, cut) + "…";
  }
  return text;
}

Status APICaller::Fail(const std::string& step, const std::string& detail, core::ErrorKind kind) const {
  return Status::Error(options_.service + " " + step + "失败：" + Scrub(detail), kind);
}

Status APICaller::Fail(const std::string& step, const Status& cause) const {
  return Status::Wrap(options_.service + " " + step + "失败：", cause);
}

Status APICaller::HTTPFail(const std::string& step, const httpclient::Response& response,
                           const std::string& service_message) const {
  // Callers can tell a missing object (404) and refused credentials (401, 403) from the rest,
  // which count as the service being unavailable.
  const core::ErrorKind kind = response.status == 404 ? core::ErrorKind::kNotFound
                               : response.status == 401 || response.status == 403
                                   ? core::ErrorKind::kInvalidArgument
                                   : core::ErrorKind::kUnavailable;
  std::string detail = "HTTP " + std::to_string(response.status);
  if (!core::TrimSpace(service_message).empty()) detail += "：" + service_message;
  return Fail(step, detail, kind);
}

core::Result<nlohmann::json> APICaller::JSONBody(const std::string& step, const httpclient::Response& response) const {
  nlohmann::json body = nlohmann::json::parse(response.body, nullptr, /*allow_exceptions=*/false);
  // Bare values such as "ok" or 3 are valid JSON but are refused as well, since callers look up
  // fields or elements.
  if (body.is_discarded() || !(body.is_object() || body.is_array())) {
    return Fail(step, "响应不是有效的 JSON（HTTP " + std::to_string(response.status) + "）",
                core::ErrorKind::kUnavailable);
  }
  return body;
}

// A usable Retry-After is taken as it stands, even above kMaxBackoff. Otherwise the waits are 1,
// 2, 4, 8, 16 and then 30 seconds; limiting the exponent to 5 keeps the shift from overflowing on
// late attempts.
core::Duration APICaller::RetryDelay(const httpclient::Response& response, int attempt) const {
  if (auto after = ParseRetryAfter(response.Header("retry-after"), deps_.env->Now())) return *after;
  core::Duration backoff = std::chrono::seconds(1) * (1 << std::min(attempt, 5));
  return std::min(backoff, kMaxBackoff);
}

// Transport and builder failures end the call at once; only throttled answers are retried.
core::Result<httpclient::Response> APICaller::Send(const core::Context& ctx, const std::string& step,
                                                   const RequestBuilder& build, const ThrottleCheck& throttled) const {
  if (deps_.http == nullptr) return Fail(step, "HTTP 客户端未初始化", core::ErrorKind::kUnavailable);
  const core::TimePoint give_up = deps_.env->Now() + options_.retry_budget;
  for (int attempt = 0;; ++attempt) {
    auto request = build();
    if (!request.ok()) return Fail(step, request.status());
    auto response = deps_.http->Do(ctx, *request);
    if (!response.ok()) return Fail(step, response.status());
    const bool limited = response->status == 429 || (throttled && throttled(*response));
    if (!limited) return response;
    const core::Duration delay = RetryDelay(*response, attempt);
    // Gives up before a wait that would end past the budget instead of sleeping in vain. With the
    // default two minutes, no Retry-After and instant answers, seven waits add up to 91 seconds
    // and the eighth, reaching 121, is refused.
    if (deps_.env->Now() + delay > give_up) {
      return Fail(step, "请求过于频繁，等待重试超出时限（" + core::FormatDuration(options_.retry_budget) + "）",
                  core::ErrorKind::kUnavailable);
    }
    if (Status s = deps_.env->Sleep(ctx, delay); !s.ok()) return Fail(step, s);
  }
}

// The check comes before the deadline test, so even a zero timeout gets one check.
Status PollUntil(const core::Context& ctx, core::Env* env, core::Duration timeout, core::Duration interval,
                 const std::function<core::Result<bool>()>& check, const std::string& timeout_message) {
  const core::TimePoint deadline = env->Now() + timeout;
  for (;;) {
    auto done = check();
    if (!done.ok()) return done.status();
    if (*done) return Status::OK();
    const core::TimePoint now = env->Now();
    if (now >= deadline) return Status::Error(timeout_message, core::ErrorKind::kDeadlineExceeded);
    // The last wait is shortened to end at the deadline: a timeout of 25 seconds with an interval
    // of 10 checks at 0, 10, 20 and 25.
    KELPO_RETURN_IF_ERROR(env->Sleep(ctx, std::min<core::Duration>(interval, deadline - now)));
  }
}

}  // namespace kelpo::dnsprovider
