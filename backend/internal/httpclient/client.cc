/*
 * Carries out HTTP requests with libcurl behind the Client interface. A call to Do checks the
 * context, the URL and the remaining time, borrows an easy handle, sets every option again and
 * runs the transfer while callbacks fill the Response. The result code is then turned into a
 * status: aborted, too large, timed out or unavailable. Error texts show the URL only in the form
 * RedactURL gives it. Idle handles are the state shared between calls and are guarded by a mutex.
 */
#include "backend/internal/httpclient/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "backend/internal/core/env_lookup.h"
#include "backend/internal/core/hostport.h"
#include "backend/internal/core/text.h"

#ifndef KELPO_VERSION
#error "KELPO_VERSION must be defined by the build"
#endif

namespace kelpo::httpclient {
namespace {

using core::ErrorKind;
using core::Status;

// One deleter for the four kinds of libcurl object; the pointer type picks the overload, and so
// the matching release function.
struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(char* s) const { curl_free(s); }
};
using CurlPtr = std::unique_ptr<CURL, CurlFree>;
using SlistPtr = std::unique_ptr<curl_slist, CurlFree>;
using UrlPtr = std::unique_ptr<CURLU, CurlFree>;
using CurlString = std::unique_ptr<char, CurlFree>;

// libcurl's global state is set up once, before the first handle.
void GlobalInit() {
  // A function-local static is initialised exactly once, even when several threads build their
  // first client at the same time.
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

struct URLParts {
  std::string scheme;
  std::string host;
  std::string port;
  std::string path;
};

// Returns nothing when libcurl can't parse the URL, for example when it has no scheme. A part that
// is absent becomes an empty string; the port is filled in only when the URL spells it out.
std::optional<URLParts> SplitURL(const std::string& url) {
  UrlPtr u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which) {
    char* out = nullptr;
    if (curl_url_get(u.get(), which, &out, 0) != CURLUE_OK || out == nullptr) return std::string();
    // libcurl allocated `out`. The temporary CurlString frees it at the end of this statement,
    // after the text has been copied into the result.
    return std::string(CurlString(out).get());
  };
  return URLParts{core::ToLower(part(CURLUPART_SCHEME)), part(CURLUPART_HOST), part(CURLUPART_PORT),
                  part(CURLUPART_PATH)};
}

// Everything one transfer writes into, reachable from the callbacks.
struct Transfer {
  const core::Context* ctx = nullptr;
  Response* response = nullptr;
  size_t max_body = 0;
  bool body_too_large = false;
};

size_t WriteBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  // The limit is inclusive and is checked before appending: with a limit of 10 and 8 bytes held, 2
  // more are accepted and 3 are refused. The body therefore never grows past the limit.
  if (t->response->body.size() + len > t->max_body) {
    // libcurl reports just a general write error for this abort, so the flag is what lets Do name
    // the real cause.
    t->body_too_large = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  t->response->body.append(data, len);
  return len;
}

size_t WriteHeader(char* data, size_t size, size_t n, void* user) {
  auto* headers = &static_cast<Transfer*>(user)->response->headers;
  const std::string_view line(data, size * n);
  // A new status line starts a new response (redirects, 100 Continue).
  if (line.starts_with("HTTP/")) headers->clear();
  // Only the first colon separates name and value, so a value may contain colons itself. Trimming
  // also removes the line ending that libcurl passes along; lines without a colon, such as the
  // blank one that ends the headers, are ignored.
  if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    headers->emplace(core::ToLower(line.substr(0, colon)), core::TrimSpace(std::string(line.substr(colon + 1))));
  }
  return size * n;
}

// Called by libcurl while a transfer runs: a cancelled context aborts it.
int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

// Each call to Do keeps its response, header list and transfer state on its own stack, and
// options_ isn't changed after construction. Only the idle handles need the lock, so it isn't held
// while a transfer runs.
class CurlClient : public Client {
 public:
  explicit CurlClient(Options options) : options_(std::move(options)) {
    GlobalInit();
    // An explicit CA file wins over the environment. If neither is set, the option is left alone
    // later and libcurl uses its default certificates.
    if (options_.ca_file.empty()) options_.ca_file = core::GetEnv("SSL_CERT_FILE").value_or("");
  }

  core::Result<Response> Do(const core::Context& ctx, const Request& request) override {
    const std::string shown = request.method + " " + RedactURL(request.url);
    // Cancellation, a refused address and an expired deadline are all found before a handle is
    // taken, so these paths have nothing to give back.
    KELPO_RETURN_IF_ERROR(ctx.Err());
    KELPO_RETURN_IF_ERROR(CheckURL(request.url, shown));
    auto limit = TimeLimit(ctx, request.timeout);
    if (!limit.ok()) return limit.status();

    CurlPtr handle = Acquire();
    if (!handle) return Status::Error("HTTP 请求 " + shown + " 失败：无法创建 libcurl 句柄", ErrorKind::kUnavailable);
    CURL* c = handle.get();
    Response response;
    Transfer transfer{&ctx, &response, request.max_response_bytes, false};

    SlistPtr headers;
    for (const auto& [name, value] : request.headers) {
      headers.reset(curl_slist_append(headers.release(), (name + ": " + value).c_str()));
    }
    // libcurl would otherwise add "Expect: 100-continue" to larger bodies.
    headers.reset(curl_slist_append(headers.release(), "Expect:"));

    // POST, PUT and PATCH take the body path even when the body is empty, so that they are sent as
    // requests with a zero-length body.
    const bool with_body = !request.body.empty() || request.method == "POST" || request.method == "PUT" ||
                           request.method == "PATCH";
    if (request.method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (with_body) {
      // libcurl keeps this pointer without copying the data, so request.body must stay unchanged
      // until the transfer ends. The explicit size lets the body contain zero bytes.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      // Setting the post fields makes the request a POST; any other method with a body has to
      // replace the method name.
      if (request.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method != "GET") {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_USERAGENT, options_.user_agent.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
    // CheckURL sees only the first address, so redirects are limited here: even a request that
    // started with plain HTTP on loopback can only be redirected to HTTPS.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (!options_.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file.c_str());
    // Keeps libcurl from using signals for its timeouts, which would affect the whole
    // multi-threaded process.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit->count()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::min(*limit, options_.connect_timeout).count()));
    // Stops early when the server announces a size above the limit. When the size isn't known in
    // advance, WriteBody enforces the same limit as data arrives.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_response_bytes));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, WriteHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    // libcurl calls the progress function only when this is switched to 0; without it a cancelled
    // context wouldn't interrupt a running transfer.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);

    const CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    // The status code has to be read first, because once the handle is back in the pool another
    // call may take and reset it.
    Release(std::move(handle));

    if (rc == CURLE_OK) return response;
    // The context is checked before the other causes, so a transfer that failed in some other way
    // after cancellation is still reported as aborted. The fallback covers an abort for which the
    // context holds no error.
    if (rc == CURLE_ABORTED_BY_CALLBACK || ctx.Done()) {
      const Status err = ctx.Err();
      return Status::Wrap("HTTP 请求 " + shown + " 已中止：", err.ok() ? core::CanceledError() : err);
    }
    if (transfer.body_too_large || rc == CURLE_FILESIZE_EXCEEDED) {
      return Status::Wrap("HTTP 请求 " + shown + " 失败（上限 " + std::to_string(request.max_response_bytes) +
                              " 字节）：",
                          BodyTooLarge());
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      return Status::Wrap("HTTP 请求 " + shown + " 超时：", core::DeadlineExceededError());
    }
    return Status::Error("HTTP 请求 " + shown + " 失败：" + curl_easy_strerror(rc), ErrorKind::kUnavailable);
  }

 private:
  // HTTPS is accepted for any host, plain HTTP only for a loopback host. An address without a host
  // is refused before the scheme is looked at.
  static Status CheckURL(const std::string& url, const std::string& shown) {
    const auto parts = SplitURL(url);
    if (!parts || parts->host.empty()) {
      return Status::Error("HTTP 请求 " + shown + " 失败：地址无效", ErrorKind::kInvalidArgument);
    }
    if (parts->scheme == "https") return Status();
    if (parts->scheme == "http" && core::IsLoopbackHost(parts->host)) return Status();
    return Status::Error("HTTP 请求 " + shown + " 失败：只允许 HTTPS 地址", ErrorKind::kInvalidArgument);
  }

  // The smaller of the request's own limit and what is left of the context's deadline.
  static core::Result<std::chrono::milliseconds> TimeLimit(const core::Context& ctx,
                                                           std::chrono::milliseconds own) {
    using std::chrono::milliseconds;
    // Zero or a negative value means the request sets no limit of its own. With 30 s requested and
    // 12 s left on the context, the result is 12 s.
    milliseconds limit = own.count() > 0 ? own : milliseconds::max();
    if (const auto deadline = ctx.Deadline()) {
      // Rounding up matters: 0.4 ms left becomes 1 ms, whereas 0 would tell libcurl to use no
      // timeout at all.
      const auto left = std::chrono::ceil<milliseconds>(*deadline - core::Context::Clock::now());
      if (left.count() <= 0) return core::DeadlineExceededError();
      limit = std::min(limit, left);
    }
    // libcurl takes a long; a day is "no limit" in practice.
    return std::min(limit, milliseconds(std::chrono::hours(24)));
  }

  CurlPtr Acquire() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CurlPtr h = std::move(idle_.back());
        idle_.pop_back();
        // Clears the options of the previous request, including pointers to its local data, but
        // keeps the open connections. Do must therefore set every option again.
        curl_easy_reset(h.get());
        return h;
      }
    }
    return CurlPtr(curl_easy_init());
  }

  void Release(CurlPtr handle) {
    constexpr size_t kMaxIdle = 4;
    std::lock_guard lock(mu_);
    // Up to four handles are kept; one returned beyond that is closed along with its connections.
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(handle));
  }

  Options options_;
  std::mutex mu_;
  std::vector<CurlPtr> idle_;  // kept for connection reuse
};

}  // namespace

std::string DefaultUserAgent() { return std::string("Kelpo/") + KELPO_VERSION; }

const Status& BodyTooLarge() {
  static const Status kTooLarge = Status::Error("响应体过大", ErrorKind::kUnavailable);
  return kTooLarge;
}

// Gives one value even when the header was repeated, and an empty string when it is absent;
// Headers returns all the values.
std::string Response::Header(const std::string& name) const {
  const auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

std::vector<std::string> Response::Headers(const std::string& name) const {
  std::vector<std::string> out;
  for (auto [it, end] = headers.equal_range(name); it != end; ++it) out.push_back(it->second);
  return out;
}

std::unique_ptr<Client> NewClient(Options options) { return std::make_unique<CurlClient>(std::move(options)); }

// Rebuilds the address from scheme, host, port and path only, so user name, password, query and
// fragment never reach an error message. An address that can't be parsed isn't echoed at all.
std::string RedactURL(const std::string& url) {
  const auto parts = SplitURL(url);
  if (!parts) return "(无效地址)";
  std::string host = parts->host;
  // A colon in the host marks an IPv6 address, which needs brackets to keep it apart from the
  // port; they are added only if missing.
  if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
  return parts->scheme + "://" + host + (parts->port.empty() ? "" : ":" + parts->port) + parts->path;
}

}  // namespace kelpo::httpclient
