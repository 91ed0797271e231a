/*
 * Turns the server settings and a look at the disk into an optional warning: two early returns
 * give none, and whatever is left gets one fixed line.
 */
#include "backend/internal/httpapi/proxy_warning.h"

#include <filesystem>

#include "backend/internal/core/hostport.h"
#include "backend/internal/core/text.h"

namespace kelpo::httpapi {
namespace {

bool IsFile(const std::string& path) {
  std::error_code ec;
  // The error_code overload reports a missing or unreadable path as false instead of throwing.
  return !core::IsBlank(path) && std::filesystem::is_regular_file(core::TrimSpace(path), ec);
}

}  // namespace

std::optional<std::string> ProxyExposureWarning(const config::Config& cfg) {
  const config::ServerConfig& s = cfg.server;
  if (s.https_mode != "proxy" || (IsFile(s.tls_cert) && IsFile(s.tls_key))) return std::nullopt;
  const std::string host = core::TrimSpace(s.host);
  // An empty host listens on every address.
  if (!host.empty() && core::IsLoopbackHost(host)) return std::nullopt;
  return "监听地址不是本机回环地址且未启用 TLS，绕过反向代理直接访问此端口的请求不受代理保护";
}

}  // namespace kelpo::httpapi
