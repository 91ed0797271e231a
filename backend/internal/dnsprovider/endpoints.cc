/*
 * Decides which base URLs the DNS clients use and checks their form. FromEnvironment overlays
 * variables on the built-in defaults without validating them; CheckBaseURL and UseBaseURL do that
 * when a client is built.
 */
#include "backend/internal/dnsprovider/endpoints.h"

#include <algorithm>

#include "backend/internal/core/text.h"
#include "backend/internal/httpclient/client.h"

namespace kelpo::dnsprovider {

Endpoints Endpoints::FromEnvironment(const core::EnvLookup& lookup) {
  Endpoints e;
  // Paired by index with kEndpointVariables, so both lists must keep the same order and length.
  std::string* fields[] = {&e.cloudflare, &e.aliyun,      &e.dnspod,           &e.huaweicloud,
                           &e.route53,    &e.googlecloud, &e.googlecloud_token};
  for (size_t i = 0; i < std::size(fields); ++i) {
    if (!lookup) break;
    if (auto value = lookup(kEndpointVariables[i]); value && !core::IsBlank(*value)) {
      *fields[i] = core::TrimSpace(*value);
    }
  }
  return e;
}

core::Result<std::string> CheckBaseURL(const std::string& url) {
  std::string trimmed = core::TrimSpace(url);
  const std::string lower = core::ToLower(trimmed);
  const size_t scheme = lower.find("://");
  const bool web = scheme != std::string::npos && (lower.substr(0, scheme) == "https" || lower.substr(0, scheme) == "http");
  const size_t host_end = trimmed.find_first_of("/?#", scheme == std::string::npos ? 0 : scheme + 3);
  // web is tested first: without a scheme separator, scheme + 3 would wrap around and mean
  // nothing.
  const bool has_host = web && host_end != scheme + 3 && scheme + 3 < trimmed.size();
  const bool plain_path = host_end == std::string::npos || trimmed[host_end] == '/';
  // Queries, fragments, blanks and user info are refused, since clients append their own paths to
  // the result.
  const bool clean = trimmed.find_first_of("?# \t") == std::string::npos && trimmed.find('@') == std::string::npos;
  if (!web || !has_host || !plain_path || !clean) {
    return core::Status::Error("API 地址无效：" + httpclient::RedactURL(trimmed), core::ErrorKind::kInvalidArgument);
  }
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  return trimmed;
}

// On failure *url keeps its old value.
core::Status UseBaseURL(std::string* url) {
  auto checked = CheckBaseURL(*url);
  if (!checked.ok()) return checked.status();
  *url = *checked;
  return core::Status::OK();
}

// Dots and slashes are excluded, so a region stays within one host label.
bool ValidRegion(const std::string& region) {
  if (region.empty() || region.size() > 64 || region.front() == '-' || region.back() == '-') return false;
  return std::all_of(region.begin(), region.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

}  // namespace kelpo::dnsprovider
