/*
 * Runs HTTP requests through libcurl's easy interface and extracts target URLs from Link headers.
 * Do sets up the client's one handle again for each call and blocks in curl_easy_perform, while
 * libcurl calls back into WriteBody, WriteHeader and Progress to fill the response and watch the
 * context. Header names are lowered on arrival and lookups compare exactly, so callers must ask
 * for lower-case names. Because calls share the handle, a client must not run two requests at the
 * same time.
 */
#include "backend/internal/acme/http.h"

#include <curl/curl.h>

#include <cstdlib>

#include "backend/internal/core/text.h"

namespace kelpo::acme {
namespace {

using core::Status;

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// Returning a count other than size * n would make libcurl fail the transfer. The data has no
// terminating NUL, hence the append by length.
size_t WriteBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

size_t WriteHeader(char* data, size_t size, size_t n, void* user) {
  auto* headers = static_cast<std::multimap<std::string, std::string>*>(user);
  std::string_view line(data, size * n);
  // A new status line starts a new response (redirects, 100 Continue).
  if (line.starts_with("HTTP/")) headers->clear();
  // Splits at the first colon, so a URL in the value keeps its own: "Replay-Nonce: abc" is stored
  // as "replay-nonce" and "abc". The blank line that ends the head has no colon and is skipped.
  if (auto colon = line.find(':'); colon != std::string_view::npos) {
    headers->emplace(core::ToLower(std::string(line.substr(0, colon))),
                     core::TrimSpace(std::string(line.substr(colon + 1))));
  }
  return size * n;
}

// Lets a cancelled context abort a transfer in progress.
int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero result makes curl_easy_perform return CURLE_ABORTED_BY_CALLBACK.
  return static_cast<const core::Context*>(user)->Done() ? 1 : 0;
}

class CurlClient : public HTTPClient {
 public:
  explicit CurlClient(HTTPOptions options) : options_(std::move(options)), curl_(curl_easy_init()) {
    if (options_.ca_file.empty()) {
      if (const char* env = std::getenv("SSL_CERT_FILE"); env != nullptr) options_.ca_file = env;
    }
  }

  core::Result<HTTPResponse> Do(const core::Context& ctx, const std::string& method, const std::string& url,
                                const std::string& content_type, const std::string& body) override {
    if (!curl_) return Status::Error("初始化 HTTP 客户端失败");
    KELPO_RETURN_IF_ERROR(ctx.Err());
    CURL* c = curl_.get();
    // Drops the previous call's options, including its pointers to locals that are gone, but keeps
    // open connections for reuse.
    curl_easy_reset(c);
    HTTPResponse response;
    // libcurl does not copy the list, so it has to live until the transfer ends. It stays null for
    // GET and HEAD, which adds no header.
    SlistPtr headers;
    if (method == "POST") {
      headers.reset(curl_slist_append(nullptr, ("Content-Type: " + content_type).c_str()));
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      // The body is not copied either; the explicit size lets it contain NUL bytes.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    } else if (method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_USERAGENT, options_.user_agent.c_str());
    // Other schemes, such as file, are refused. Redirects are not followed, so a 3xx answer
    // reaches the caller as it is.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, options_.timeout_secs);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 15L);
    if (!options_.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, WriteHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &response.headers);
    // Progress callbacks are off by default; without this line a cancelled context would not stop
    // a running transfer.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);
    CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_ABORTED_BY_CALLBACK) return ctx.Err();
    // This covers transport failures. A 404 or 500 answer is still a successful Do, and callers
    // must check the status.
    if (rc != CURLE_OK) {
      return Status::Error(method + " " + url + " 失败：" + curl_easy_strerror(rc), core::ErrorKind::kUnavailable);
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
  }

 private:
  HTTPOptions options_;
  CurlPtr curl_;
};

}  // namespace

std::string HTTPResponse::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

std::vector<std::string> HTTPResponse::Headers(const std::string& name) const {
  std::vector<std::string> out;
  // Entries with equal names keep their insertion order, so values come back in the order
  // received.
  for (auto [it, end] = headers.equal_range(name); it != end; ++it) out.push_back(it->second);
  return out;
}

std::unique_ptr<HTTPClient> NewCurlClient(HTTPOptions options) {
  return std::make_unique<CurlClient>(std::move(options));
}

std::vector<std::string> LinkURLs(const HTTPResponse& response, const std::string& rel) {
  std::vector<std::string> out;
  for (const std::string& header : response.Headers("link")) {
    // One header may carry several comma-separated links.
    size_t pos = 0;
    while (pos < header.size()) {
      size_t open = header.find('<', pos);
      if (open == std::string::npos) break;
      size_t close = header.find('>', open);
      if (close == std::string::npos) break;
      // A link's parameters run up to the next '<' or the end of the header. For <u1>;rel="a",
      // <u2>;rel="b" the first slice is ;rel="a", with its trailing comma, so the second link's
      // rel cannot match the first.
      size_t next = header.find('<', close);
      std::string params = header.substr(close + 1, next == std::string::npos ? std::string::npos : next - close - 1);
      if (params.find("rel=\"" + rel + "\"") != std::string::npos || params.find("rel=" + rel) != std::string::npos) {
        out.push_back(header.substr(open + 1, close - open - 1));
      }
      pos = close + 1;
    }
  }
  return out;
}

}  // namespace kelpo::acme
