/*
 * Breaks URL text into a lower-case scheme and an unescaped host, and takes such a host apart or
 * escapes it again. ParseURL cuts the text from the outside in: fragment, scheme, query, then the
 * authority, which ParseHost checks and decodes. User info, path and fragment are decoded only to
 * find bad escapes, and the results are dropped. URLHostname and URLPort expect the host form that
 * ParseURL returns, and both use ValidOptionalPort, so they agree on where a port begins.
 */
#include "backend/internal/config/net_text.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "backend/internal/core/text.h"

namespace kelpo::config {
namespace {

using core::Status;

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Gives -1 for a non-digit, so a caller has to rule that out before doing arithmetic with the
// result.
int Unhex(char ch) {
  unsigned char c = static_cast<unsigned char>(ch);
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Characters a URL host may carry literally: unreserved, sub-delims and the
// few extras that hold a port or an IPv6 literal.
bool HostCharNeedsEscape(unsigned char c) {
  // Bytes from 0x80 up reach the default and count as needing an escape, which is why Unescape
  // tests for ASCII before asking. '%' is not listed either, so EscapeHost turns it into "%25".
  if (IsAlnum(c)) return false;
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
    case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
    case '-': case '_': case '.': case '~':
      return false;
    default:
      return true;
  }
}

Status Invalid(std::string msg) { return Status::Error(std::move(msg), core::ErrorKind::kInvalidArgument); }

// Decodes %XX sequences; in hosts only non-ASCII bytes may be escaped and
// ASCII characters outside the host alphabet are refused.
core::Result<std::string> Unescape(std::string_view s, bool host) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // substr stops at the end of the text, so a cut-off "%4" yields two characters and fails the
      // size test before seq[2] is read.
      std::string_view seq = s.substr(i, 3);
      if (seq.size() < 3 || Unhex(seq[1]) < 0 || Unhex(seq[2]) < 0) {
        return Invalid("invalid URL escape \"" + std::string(seq) + "\"");
      }
      // A first digit below 8 means an ASCII byte: in a host "%41" is refused and "%E4" passes.
      // "%25" is the one exception and decodes to '%'.
      if (host && Unhex(seq[1]) < 8 && seq != "%25") {
        return Invalid("invalid URL escape \"" + std::string(seq) + "\"");
      }
      // "%2F" gives 2 * 16 + 15 = 47, which is '/'. Adding 2 skips the digits, and the loop's own
      // step skips the '%'.
      out.push_back(static_cast<char>(Unhex(seq[1]) * 16 + Unhex(seq[2])));
      i += 2;
      continue;
    }
    if (host && c < 0x80 && HostCharNeedsEscape(c)) {
      return Invalid("invalid character \"" + std::string(1, static_cast<char>(c)) + "\" in host name");
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// ":" followed by digits only, or nothing.
bool ValidOptionalPort(std::string_view port) {
  // A lone ":" passes too, since no digits follow to be checked. The number's range is not tested,
  // so ":99999" is accepted.
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

core::Result<std::string> ParseHost(std::string_view host) {
  size_t colon = std::string_view::npos;
  if (!host.empty() && host[0] == '[') {
    // The port is sought after the last ']' so that colons inside an IPv6 literal are not taken
    // for it. In "[::1]:443" close is 4 and the port text starts at 5; "[::1]x" fails because "x"
    // does not start with ':'.
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Invalid("missing ']' in host");
    colon = close + 1;
  } else {
    colon = host.rfind(':');
  }
  // With nothing after the bracket, colon equals host.size(); substr then gives an empty view,
  // which counts as no port.
  if (colon != std::string_view::npos && colon <= host.size()) {
    std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) {
      return Invalid("invalid port \"" + std::string(colon_port) + "\" after host");
    }
  }
  return Unescape(host, /*host=*/true);
}

// '%' is let through here because ParseURL decodes the same text afterwards and rejects bad
// escapes. '@' may occur because the authority is split at its last '@'.
bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Splits "scheme:rest" when the text starts like a scheme; otherwise the
// scheme is empty and the whole text is the rest.
Status SplitScheme(std::string_view raw, std::string* scheme, std::string_view* rest) {
  *rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return Status();
      continue;
    }
    // "example.com:8443" therefore splits into scheme "example.com" and rest "8443"; a caller with
    // a bare host:port has to put "//" in front.
    if (c == ':') {
      if (i == 0) return Invalid("missing protocol scheme");
      *scheme = core::ToLower(raw.substr(0, i));
      *rest = raw.substr(i + 1);
    }
    return Status();
  }
  return Status();
}

}  // namespace

core::Result<ParsedURL> ParseURL(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return Invalid("net/url: invalid control character in URL");
  }
  std::string_view rest = raw;
  // The fragment goes first, so a '?', '/' or ':' inside it cannot affect the later splits.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (auto frag = Unescape(rest.substr(hash + 1), false); !frag.ok()) return frag.status();
    rest = rest.substr(0, hash);
  }
  ParsedURL url;
  KELPO_RETURN_IF_ERROR(SplitScheme(rest, &url.scheme, &rest));
  // Cut before the authority is located, so in "//h?x=@y" the '@' is not read as user info. The
  // query's escapes are not checked.
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (rest.empty() || rest[0] != '/') {
    if (!url.scheme.empty()) return url;  // opaque form such as mailto:x
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Invalid("first path segment in URL cannot contain colon");
    }
  }
  if (rest.starts_with("//") && !rest.starts_with("///")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    std::string_view path = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    size_t at = authority.rfind('@');
    auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host.ok()) return host.status();
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!ValidUserinfo(userinfo)) return Invalid("net/url: invalid userinfo");
      if (auto u = Unescape(userinfo, false); !u.ok()) return u.status();
    }
    url.host = std::move(*host);
    rest = path;
  }
  if (auto p = Unescape(rest, false); !p.ok()) return p.status();
  return url;
}

std::string URLHostname(std::string_view authority_host) {
  std::string_view host = authority_host;
  size_t colon = host.rfind(':');
  // In "[::1]:443" the last colon starts ":443", which is removed before the brackets. In "[::1]"
  // the tail ":1]" is no port and stays. A bare IPv6 literal does not fit this form: "fe80::1"
  // would lose ":1".
  if (colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) host = host.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

std::string URLPort(std::string_view authority_host) {
  size_t colon = authority_host.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(authority_host.substr(colon))) {
    return std::string(authority_host.substr(colon + 1));
  }
  return "";
}

std::string EscapeHost(std::string_view host) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : host) {
    // The unsigned byte keeps both table indexes within 0 to 15: a space, 0x20, becomes "%20".
    if (HostCharNeedsEscape(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace kelpo::config
