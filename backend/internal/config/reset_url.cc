// The address of the password-reset page, derived from the management host.
#include "backend/internal/config/config.h"
#include "backend/internal/config/net_text.h"
#include "backend/internal/core/hostport.h"
#include "backend/internal/core/text.h"

namespace kelpo::config {
namespace {

// Removes any run of either bracket from both ends without requiring a pair, so "[::1" and "[::1]"
// both give "::1".
std::string TrimBrackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

HostPort SplitResetHost(std::string_view raw) {
  const std::string trimmed = core::TrimSpace(raw);
  const std::string candidate = TrimBrackets(trimmed);
  // Tested before URL parsing because a bare "2001:db8::1" read as an authority would lose ":1" as
  // its port.
  if (core::ClassifyIP(candidate) != core::IPKind::kNone) return {candidate, ""};
  // Without the "//", ParseURL would take "ssl.example.com" in "ssl.example.com:8443" for the
  // scheme.
  const std::string as_url = trimmed.find("://") == std::string::npos ? "//" + trimmed : trimmed;
  if (auto url = ParseURL(as_url); url.ok()) {
    std::string hostname = URLHostname(url->host);
    if (!hostname.empty()) return {std::move(hostname), URLPort(url->host)};
  }
  HostPort hp;
  // Catches text ParseURL refuses, such as "example.com:abc", whose port is not numeric.
  if (core::SplitHostPort(trimmed, &hp.host, &hp.port).ok()) return hp;
  return {candidate, ""};
}

std::string Config::ResetURL() const {
  std::string raw = core::TrimSpace(web.hostname);
  // The host name wins; the public IP counts only when the name is blank.
  if (raw.empty()) raw = core::TrimSpace(web.public_ip);
  if (raw.empty()) return "";
  // Only the host is used, so a port, path or scheme in the setting does not reach the link.
  std::string host = TrimBrackets(SplitResetHost(raw).host);
  // IPv6 literals need brackets; IPv4-mapped ones too, since their colons
  // would otherwise read as a port separator.
  const std::string_view unbracketed = host;
  if (core::ClassifyIP(unbracketed) == core::IPKind::kV6 ||
      (core::ClassifyIP(unbracketed) == core::IPKind::kV4 && host.find(':') != std::string::npos)) {
    host = "[" + host + "]";
  }
  return "https://" + EscapeHost(host) + "/reset";
}

}  // namespace kelpo::config
