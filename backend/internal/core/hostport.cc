/*
 * Splits "host:port" text and classifies IP literals without any name lookup. SplitHostPort leaves
 * the port as text, which ParsePort can then turn into a number. The address tests rely on
 * inet_pton and treat IPv4-mapped IPv6 addresses as IPv4.
 */
#include "backend/internal/core/hostport.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "backend/internal/core/text.h"

namespace kelpo::core {

Status SplitHostPort(std::string_view hostport, std::string* host, std::string* port) {
  auto fail = [&](std::string_view why) {
    return Status::Error("地址 " + std::string(hostport) + " " + std::string(why), ErrorKind::kInvalidArgument);
  };
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return fail("缺少端口");
  size_t j = 0, k = 0;
  std::string_view h;
  // Index 0 exists here, since a colon was found. For "[::1]:443", end is 4 and colon is 5, so the
  // host is "::1" and the port "443".
  if (hostport[0] == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("缺少“]”");
    if (end + 1 == hostport.size()) return fail("缺少端口");
    if (end + 1 != colon) return fail(hostport[end + 1] == ':' ? "含有多余的冒号" : "缺少端口");
    h = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    h = hostport.substr(0, colon);
    if (h.find(':') != std::string_view::npos) return fail("含有多余的冒号");
  }
  // j and k skip the brackets already matched, so only stray ones are found; without brackets the
  // whole text is searched.
  if (hostport.substr(j).find('[') != std::string_view::npos) return fail("含有多余的“[”");
  if (hostport.substr(k).find(']') != std::string_view::npos) return fail("含有多余的“]”");
  *host = std::string(h);
  *port = std::string(hostport.substr(colon + 1));
  return Status();
}

int ParsePort(std::string_view text) {
  // Five digits keep n at or below 99999, so the int cannot overflow before the range check.
  if (text.empty() || text.size() > 5) return -1;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n <= 65535 ? n : -1;
}

IPKind ClassifyIP(std::string_view text) {
  const std::string s(text);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) return IPKind::kV4;
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) return IN6_IS_ADDR_V4MAPPED(&v6) ? IPKind::kV4 : IPKind::kV6;
  return IPKind::kNone;
}

bool IsLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string lower = ToLower(std::string(host));
  if (lower.ends_with('.')) lower.pop_back();
  if (lower == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, lower.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, lower.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // A mapped address carries its IPv4 octets in bytes 12 to 15.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace kelpo::core
