// How a DNS API client talks to its service: every call goes through the
// shared HTTP client with a per-request limit and a response cap, rate-limit
// answers are waited out (Retry-After, through the injected sleep) within a
// budget, and every failure reads "<service> <step>失败：<detail>" with the
// client's secrets blanked out of any text the service sent back.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/internal/core/context.h"
#include "backend/internal/core/env.h"
#include "backend/internal/core/status.h"
#include "backend/internal/dnsprovider/canonical.h"
#include "backend/internal/httpclient/client.h"

namespace kelpo::dnsprovider {

// What every DNS API client is built with.
struct ClientDeps {
  httpclient::Client* http = nullptr;
  core::Env* env = core::Env::Default();
};

class APICaller {
 public:
  struct Options {
    std::string service;               // "Cloudflare", shown in every message
    std::vector<std::string> secrets;  // never shown
    std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
    core::Duration retry_budget = std::chrono::minutes(2);  // waiting for rate limits, per call
    size_t max_response_bytes = 1u << 20;
  };
  // A throttling answer that is not HTTP 429 (an error code in the body).
  using ThrottleCheck = std::function<bool(const httpclient::Response&)>;
  using RequestBuilder = std::function<core::Result<httpclient::Request>()>;

  APICaller(Options options, ClientDeps deps);

  // Sends what `build` makes (called again for every retry, so a signature
  // carries a fresh time) and returns any answer that is not a rate limit.
  core::Result<httpclient::Response> Send(const core::Context& ctx, const std::string& step,
                                          const RequestBuilder& build, const ThrottleCheck& throttled = nullptr) const;

  // "<service> <step>失败：<detail>", the detail scrubbed.
  core::Status Fail(const std::string& step, const std::string& detail,
                    core::ErrorKind kind = core::ErrorKind::kGeneric) const;
  // "<service> <step>失败：" + the cause's message.
  core::Status Fail(const std::string& step, const core::Status& cause) const;
  // "HTTP <status>" plus the service's own words, scrubbed.
  core::Status HTTPFail(const std::string& step, const httpclient::Response& response,
                        const std::string& service_message) const;
  // The answer's body as JSON (an object or array), else a failure of `step`.
  core::Result<nlohmann::json> JSONBody(const std::string& step, const httpclient::Response& response) const;

  // Text the service sent, cut to a readable length, secrets blanked.
  std::string Scrub(std::string text) const;

  core::Env* env() const { return deps_.env; }
  httpclient::Request NewRequest(std::string method, std::string url) const;
  // A JSON request with a bearer token; the body (if any) as JSON.
  httpclient::Request BearerJSON(std::string method, std::string url, const std::string& token,
                                 const std::string& body) const;
  // `request` sent to `origin` + its path and query: its headers, Content-Type
  // when it has a body, Host, and the headers `sign` returns for it.
  httpclient::Request Signed(const std::string& origin, SignableRequest request, const std::string& content_type,
                             const std::function<Params(const SignableRequest&)>& sign) const;

 private:
  core::Duration RetryDelay(const httpclient::Response& response, int attempt) const;

  Options options_;
  ClientDeps deps_;
};

// Calls `check` now and then every `interval` until it reports done (true),
// fails, or `timeout` has passed ("<what>超时"); waits through the env's sleep.
core::Status PollUntil(const core::Context& ctx, core::Env* env, core::Duration timeout, core::Duration interval,
                       const std::function<core::Result<bool>()>& check, const std::string& timeout_message);

}  // namespace kelpo::dnsprovider
