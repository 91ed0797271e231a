/*
 * Builds the request address of the mail API by cutting the endpoint into scheme, authority, path
 * and query, then putting it together again with the request path before the query. Malformed
 * input ends in an error instead of being repaired. A separate check decides whether a text can
 * serve as a header name.
 */
#include "backend/internal/notification/endpoint_url.h"

#include "backend/internal/core/text.h"

namespace kelpo::notification {
namespace {

using core::Status;

Status InvalidEndpoint() { return Status::Error("第三方邮箱 API 地址格式无效", core::ErrorKind::kInvalidArgument); }

// The cast matters where char is signed: UTF-8 bytes would be negative there and count as control
// characters.
bool HasControlOrSpace(std::string_view s) {
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= ' ' || b == 0x7F) return true;
  }
  return false;
}

// The appended path as it may stand in a URL: bytes that would end the path
// or are not allowed in one are percent-encoded.
std::string EscapePath(std::string_view path) {
  // "/a b?x" becomes "/a%20b%3Fx". The percent sign itself is left alone, so a path that is
  // already encoded is not encoded twice.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : path) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= ' ' || b >= 0x7F || c == '?' || c == '#' || c == '"' || c == '<' || c == '>' || c == '\\' ||
        c == '^' || c == '`' || c == '{' || c == '|' || c == '}') {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

// The host of an authority ("user@host:port", "[v6]:port") without user
// information and port.
std::string HostName(std::string_view host_port) {
  // An IPv6 host contains colons, so it is cut at the bracket: "[::1]:8080" gives "::1". Without a
  // closing bracket the result is "", which the caller rejects.
  if (!host_port.empty() && host_port.front() == '[') {
    const size_t end = host_port.find(']');
    return end == std::string_view::npos ? "" : std::string(host_port.substr(1, end - 1));
  }
  return std::string(host_port.substr(0, host_port.find(':')));
}

}  // namespace

core::Result<MailAPIURL> BuildMailAPIURL(const std::string& endpoint, const std::string& path) {
  const std::string text = core::TrimSpace(endpoint);
  if (HasControlOrSpace(text)) return InvalidEndpoint();
  const size_t colon = text.find("://");
  if (colon == std::string::npos) return InvalidEndpoint();
  const std::string scheme = core::ToLower(text.substr(0, colon));
  if (scheme != "http" && scheme != "https") return InvalidEndpoint();

  std::string_view rest = std::string_view(text).substr(colon + 3);
  // The fragment goes first, so a "/" or "?" inside it cannot be taken for the end of the
  // authority.
  rest = rest.substr(0, rest.find('#'));
  const size_t authority_end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  // User information ends at the last "@". It stays in the URL but is left out of the origin and
  // the host check.
  const size_t at = authority.rfind('@');
  const std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (HostName(host_port).empty()) return InvalidEndpoint();

  const size_t query_start = rest.find('?');
  std::string base_path(rest.substr(0, query_start));
  const std::string_view query = query_start == std::string_view::npos ? std::string_view() : rest.substr(query_start);

  const std::string request_path = core::TrimSpace(path);
  // The leading slash separates this path from the base path, which loses its trailing slashes
  // next.
  if (!core::StartsWith(request_path, "/")) {
    return Status::Error("HTTP 通知请求路径必须以 / 开头", core::ErrorKind::kInvalidArgument);
  }
  while (!base_path.empty() && base_path.back() == '/') base_path.pop_back();

  MailAPIURL out;
  out.origin = scheme + "://" + std::string(host_port);
  out.url = scheme + "://" + std::string(authority) + base_path + EscapePath(request_path) + std::string(query);
  return out;
}

}  // namespace kelpo::notification

namespace kelpo::notification {

// The range check refuses spaces, line breaks and non-ASCII bytes; the list refuses separators
// such as the colon that ends a header name.
bool IsHTTPToken(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= ' ' || b >= 0x7F) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace kelpo::notification
