/*
 * Judges a request by its socket peer first and by its headers second. PeerHost cuts the address
 * out of remote_addr and IsLoopbackRequest tests it. ViewClient and CheckLocalOperator both build
 * on that test: the one reads forwarding headers only after it has passed, the other refuses a
 * request that carries such a header. LoopbackAuthority brings Host and Origin into one form, so
 * that they can be compared as plain strings.
 */
#include "backend/internal/httpapi/request_source.h"

#include "backend/internal/core/hostport.h"
#include "backend/internal/core/text.h"
#include "backend/internal/httpapi/origin.h"

namespace kelpo::httpapi {
namespace {

// Attacker-chosen header text quoted in a log cause stays short.
constexpr size_t kQuotedLimit = 200;

core::Status Refused(const std::string& why, std::string_view value = {}) {
  std::string text = why;
  if (!value.empty()) text += std::string(value.substr(0, kQuotedLimit));
  return core::Status::Error(text);
}

// An IP literal, bare or as "[v6]" / "v4:port" / "[v6]:port"; "" otherwise.
std::string ForwardedIP(std::string_view entry) {
  // "[2001:DB8::7]:443" ends as "2001:db8::7". When the split fails the text stays whole, and
  // brackets still around it come off next. Anything that is no IP literal, such as "unknown",
  // gives "", and ViewClient then keeps the peer's address.
  std::string text = core::TrimSpace(entry);
  if (std::string host, port; core::SplitHostPort(text, &host, &port).ok()) text = host;
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  return core::IsIPLiteral(text) ? core::ToLower(text) : std::string();
}

// The last entry of the last X-Forwarded-For header: proxies append.
std::string LastForwardedFor(const Headers& headers) {
  std::string last;
  const auto [begin, end] = headers.equal_range("X-Forwarded-For");
  for (auto it = begin; it != end; ++it) last = it->second;
  const size_t comma = last.rfind(',');
  return comma == std::string::npos ? last : last.substr(comma + 1);
}

bool IsForwardingHeader(std::string_view name) {
  const std::string lower = core::ToLower(name);
  return lower == "forwarded" || lower == "x-real-ip" || lower.starts_with("x-forwarded-");
}

// "host[:port]" lower-cased without the scheme's default port, or "" when it
// is not a loopback authority (localhost, 127.0.0.0/8, [::1]).
std::string LoopbackAuthority(std::string_view authority, std::string_view scheme) {
  const std::string text = core::ToLower(core::TrimSpace(authority));
  std::string host = text, port;
  const bool bracketed = text.starts_with('[');
  // A colon marks a port only outside the brackets: in "[::1]" the last one lies before the "]",
  // in "[::1]:8080" after it. Without a closing bracket find gives npos, which no colon exceeds,
  // and the branch below refuses the text.
  if (const size_t colon = text.rfind(':');
      colon != std::string::npos && (!bracketed || colon > text.find(']'))) {
    if (!core::SplitHostPort(text, &host, &port).ok() || core::ParsePort(port) <= 0) return "";
  } else if (bracketed) {
    if (!text.ends_with(']')) return "";
    host = text.substr(1, text.size() - 2);
  }
  // A bare IPv6 literal only inside brackets, as a Host or Origin writes it.
  if (core::ClassifyIP(host) == core::IPKind::kV6 && !bracketed) return "";
  if (!core::IsLoopbackHost(host)) return "";
  const std::string shown = bracketed ? "[" + host + "]" : host;
  // Over http both "localhost:80" and "localhost" come out as "localhost", while "localhost:443"
  // keeps its port.
  const bool default_port = port.empty() || (scheme == "http" && port == "80") || (scheme == "https" && port == "443");
  return default_port ? shown : shown + ":" + port;
}

}  // namespace

std::string PeerHost(std::string_view remote_addr) {
  const std::string trimmed = core::TrimSpace(remote_addr);
  std::string host, port;
  if (!core::SplitHostPort(trimmed, &host, &port).ok()) host = trimmed;
  return host.empty() ? "unknown" : host;
}

bool IsLoopbackRequest(const Request& req) {
  const std::string host = PeerHost(req.remote_addr);
  // IsLoopbackHost also accepts the name "localhost", but a peer has to be a numeric address, so
  // both tests are needed.
  return core::IsIPLiteral(host) && core::IsLoopbackHost(host);
}

ClientView ViewClient(const Request& req, std::string_view https_mode) {
  ClientView view{PeerHost(req.remote_addr), req.tls, false};
  if (https_mode != "proxy" || !IsLoopbackRequest(req)) return view;
  // The header can raise the view to HTTPS but not take away TLS seen at the listener.
  if (!view.https) {
    std::string proto = HeaderValue(req.headers, "X-Forwarded-Proto");
    proto = proto.substr(0, proto.find(','));
    view.https = core::ToLower(core::TrimSpace(proto)) == "https";
  }
  if (std::string ip = ForwardedIP(LastForwardedFor(req.headers)); !ip.empty()) {
    view.address = std::move(ip);
    view.forwarded = true;
  }
  return view;
}

core::Status CheckLocalOperator(const Request& req, OriginRule rule) {
  if (!IsLoopbackRequest(req)) return Refused("请求来源不是本机地址：", req.remote_addr);
  // Only the name is looked at, so a forwarding header with an empty value refuses the request as
  // well.
  for (const auto& [name, value] : req.headers) {
    if (IsForwardingHeader(name)) return Refused("请求经过代理转发：", name);
  }
  const std::string scheme = req.tls ? "https" : "http";
  // The desktop window sends neither Host nor Origin; a browser always sends
  // Host, so a rebound page is caught by it.
  std::string authority;
  const auto hosts = req.headers.equal_range("Host");
  if (std::distance(hosts.first, hosts.second) > 1) return Refused("请求含有多个 Host 头");
  // A blank Host counts as none sent: authority stays empty, and an Origin then only has to name
  // loopback.
  if (hosts.first != hosts.second && !core::IsBlank(hosts.first->second)) {
    authority = LoopbackAuthority(hosts.first->second, scheme);
    if (authority.empty()) return Refused("请求主机名不是本机地址：", hosts.first->second);
  }
  const std::string origin = core::TrimSpace(HeaderValue(req.headers, "Origin"));
  if (origin.empty() || rule == OriginRule::kCallerChecks) return core::Status();
  std::string origin_scheme, origin_authority;
  if (!SplitOrigin(origin, &origin_scheme, &origin_authority) || core::ToLower(origin_scheme) != scheme) {
    return Refused("请求来源页面不是本机页面：", origin);
  }
  const std::string named = LoopbackAuthority(origin_authority, scheme);
  if (named.empty() || (!authority.empty() && named != authority)) return Refused("请求来源页面不是本机页面：", origin);
  return core::Status();
}

}  // namespace kelpo::httpapi
