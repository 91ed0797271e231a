// Request addresses of the mail API: the configured endpoint with a request
// path appended.
#pragma once

#include <string>
#include <string_view>

#include "backend/internal/core/status.h"

namespace kelpo::notification {

struct MailAPIURL {
  std::string url;     // endpoint path without trailing "/", + path, + endpoint query
  std::string origin;  // scheme "://" host[:port]
};

// `endpoint` must be an http or https URL with a host ("第三方邮箱 API 地址格式无效");
// `path` must begin with "/" ("HTTP 通知请求路径必须以 / 开头"). Both are trimmed;
// a fragment is dropped.
core::Result<MailAPIURL> BuildMailAPIURL(const std::string& endpoint, const std::string& path);

}  // namespace kelpo::notification

namespace kelpo::notification {

// A non-empty HTTP token (RFC 9110): the form of header and cookie names.
bool IsHTTPToken(std::string_view text);

}  // namespace kelpo::notification
