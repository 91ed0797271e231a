/*
 * Fetches the certificate chain that an HTTPS server presents and has it judged locally.
 * ValidateHTTPS normalizes and parses the endpoint, connects through the supplied dialer or a
 * plain TCP one, performs the TLS handshake on a non-blocking socket, and passes the chain as PEM
 * to LocalValidator. One timeout context spans dialing and handshake, so a slow connect leaves
 * less time for TLS. Dial and handshake errors share a prefix that tells them apart from a bad
 * endpoint or a rejected certificate.
 */
#include "backend/internal/certificate/remote_validator.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <openssl/err.h>

#include "backend/internal/certificate/names.h"
#include "backend/internal/certificate/pem.h"
#include "backend/internal/core/hostport.h"
#include "backend/internal/core/no_sigpipe.h"
#include "backend/internal/core/tcp_dial.h"
#include "backend/internal/core/text.h"

namespace kelpo::certificate {
namespace {

// Waits for `events` on `fd` until the context ends.
core::Status WaitFd(const core::Context& ctx, int fd, short events) {
  // A context without a deadline gets the largest time point, so only its cancellation can end the
  // wait early.
  return core::WaitFd(ctx, fd, events, ctx.Deadline().value_or(core::SteadyClock::time_point::max()));
}

// The host part of a URL authority (brackets removed) and its port text.
void SplitHostPort(const std::string& authority, std::string* host, std::string* port) {
  std::string hp = authority.substr(authority.rfind('@') == std::string::npos ? 0 : authority.rfind('@') + 1);
  // Brackets mark an IPv6 literal, whose own colons would mislead the port search below:
  // "[::1]:8443" yields "::1" and "8443".
  if (hp.starts_with('[')) {
    const size_t close = hp.find(']');
    *host = hp.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    *port = close != std::string::npos && close + 1 < hp.size() && hp[close + 1] == ':' ? hp.substr(close + 2) : "";
    return;
  }
  const size_t colon = hp.rfind(':');
  *host = colon == std::string::npos ? hp : hp.substr(0, colon);
  *port = colon == std::string::npos ? "" : hp.substr(colon + 1);
}

struct ParsedURL {
  std::string authority;
  std::string host;
  std::string port;
};

core::Result<ParsedURL> ParseHTTPSURL(const std::string& url) {
  const core::Status invalid = core::Status::Error("HTTPS 地址格式无效", core::ErrorKind::kInvalidArgument);
  const size_t sep = url.find("://");
  if (sep == std::string::npos || core::ToLower(url.substr(0, sep)) != "https") return invalid;
  const std::string rest = url.substr(sep + 3);
  ParsedURL out;
  // The authority ends at the first path, query or fragment sign, or at the end of the text if
  // there is none.
  out.authority = rest.substr(0, rest.find_first_of("/?#"));
  SplitHostPort(out.authority, &out.host, &out.port);
  if (out.host.empty() || out.authority.find_first_of(" \t\r\n") != std::string::npos) return invalid;
  // Checks for digits and not for range. An empty port passes, and ValidateHTTPS then uses 443.
  for (char c : out.port) {
    if (c < '0' || c > '9') return invalid;
  }
  return out;
}

// Drives one non-blocking handshake step to completion under `ctx`.
core::Status Handshake(const core::Context& ctx, SSL* ssl, int fd) {
  // Writing to a connection the peer has closed can raise SIGPIPE, whose default action ends the
  // process.
  const core::ScopedNoSigpipe no_sigpipe;
  while (true) {
    const int rc = SSL_connect(ssl);
    if (rc == 1) return core::Status();
    const int err = SSL_get_error(ssl, rc);
    // TLS may need to read while connecting or to write after reading, so OpenSSL's answer decides
    // what to wait for. Calling SSL_connect again then resumes the handshake where it stopped.
    if (err == SSL_ERROR_WANT_READ) {
      KELPO_RETURN_IF_ERROR(WaitFd(ctx, fd, POLLIN));
    } else if (err == SSL_ERROR_WANT_WRITE) {
      KELPO_RETURN_IF_ERROR(WaitFd(ctx, fd, POLLOUT));
    } else if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      return core::Status::Error(errno != 0 ? std::string("tls handshake: ") + std::strerror(errno) : "tls handshake: EOF");
    } else {
      return core::Status::Error(core::OpenSSLErrorText("tls handshake"));
    }
  }
}

}  // namespace

core::Result<int> TcpDialer::Dial(const core::Context& ctx, const std::string& host, const std::string& port) {
  const int number = core::ParsePort(port);
  if (number < 0) return core::Status::Error("dial tcp: 端口无效：" + port, core::ErrorKind::kInvalidArgument);
  // The dial is bound by both the context and this timeout, whichever ends first.
  auto fd = core::DialTCP(ctx, host, number, core::SteadyClock::now() + timeout_);
  if (!fd.ok()) return fd.status();
  // Ownership of the descriptor passes to the caller, who has to close it; ValidateHTTPS does so
  // through UniqueFd.
  return fd->release();
}

core::Result<std::string> NormalizeHTTPSURL(std::string_view value) {
  std::string url = core::TrimSpace(value);
  if (url.empty()) return core::Status::Error("HTTPS 地址不能为空", core::ErrorKind::kInvalidArgument);
  if (url.find("://") == std::string::npos) url = "https://" + url;
  auto parsed = ParseHTTPSURL(url);
  if (!parsed.ok()) return parsed.status();
  return "https" + url.substr(url.find("://"));
}

core::Duration RemoteValidator::Timeout() const {
  // Zero and negative settings select the default.
  return timeout > core::Duration::zero() ? timeout : core::Duration(std::chrono::seconds(10));
}

core::Result<ValidationResult> RemoteValidator::ValidateHTTPS(const core::Context& parent, const std::string& endpoint,
                                                              const std::vector<std::string>& expected) const {
  KELPO_RETURN_IF_ERROR(parent.Err());
  auto url = NormalizeHTTPSURL(endpoint);
  if (!url.ok()) return url.status();
  auto parsed = ParseHTTPSURL(*url);
  if (!parsed.ok()) return core::Status::Wrap("解析 HTTPS 地址失败：", parsed.status());
  const std::string port = parsed->port.empty() ? "443" : parsed->port;

  auto [ctx, cancel] = core::Context::WithTimeout(parent, Timeout());
  // Cancels the timeout context on every return path below, early errors included.
  struct Release {
    core::Context::CancelFn fn;
    ~Release() { fn(); }
  } release{cancel};

  auto connect_failed = [](const core::Status& cause) {
    return core::Status::Wrap("remote HTTPS connection failed: ", cause);
  };
  std::string dial_host = parsed->host;
  std::string dial_port = port;
  // Changes just where the socket connects. The server name sent and the default expected name
  // still come from the URL, so one particular server can be checked for a public name.
  if (!dial_address.empty()) {
    if (core::Status s = core::SplitHostPort(dial_address, &dial_host, &dial_port); !s.ok()) {
      return connect_failed(s);
    }
  }
  TcpDialer fallback(Timeout());
  Dialer* d = dialer != nullptr ? dialer : &fallback;
  auto fd = d->Dial(ctx, dial_host, dial_port);
  if (!fd.ok()) return connect_failed(fd.status());
  // Declared before `ssl`, so it is destroyed after it: the socket stays open until the TLS object
  // is gone. SSL_set_fd leaves closing the descriptor to this owner.
  core::UniqueFd sock(*fd);
  ::fcntl(sock.get(), F_SETFL, ::fcntl(sock.get(), F_GETFL) | O_NONBLOCK);

  core::SslCtxPtr ssl_ctx(SSL_CTX_new(TLS_client_method()));
  if (!ssl_ctx) return connect_failed(core::Status::Error(core::OpenSSLErrorText("SSL_CTX_new")));
  // A server limited to older protocols fails in the handshake and is reported as a connection
  // failure.
  SSL_CTX_set_min_proto_version(ssl_ctx.get(), TLS1_2_VERSION);
  // The chain and names are checked after the handshake, with our own messages.
  SSL_CTX_set_verify(ssl_ctx.get(), SSL_VERIFY_NONE, nullptr);
  core::SslPtr ssl(SSL_new(ssl_ctx.get()));
  // The server name extension carries host names only; IP addresses are not permitted in it.
  if (!core::IsIPLiteral(parsed->host)) SSL_set_tlsext_host_name(ssl.get(), parsed->host.c_str());
  SSL_set_fd(ssl.get(), sock.get());
  if (core::Status s = Handshake(ctx, ssl.get(), sock.get()); !s.ok()) return connect_failed(s);

  // On the client side this chain includes the server's own certificate. It is borrowed from `ssl`
  // and must not be freed.
  STACK_OF(X509)* presented = SSL_get_peer_cert_chain(ssl.get());
  if (presented == nullptr || sk_X509_num(presented) == 0) return core::Status::Error("远程 HTTPS 服务未返回证书");
  std::string chain;
  // Keeps the server's order, so its own certificate comes first, where ParseLeafCertificate looks
  // for it.
  for (int i = 0; i < sk_X509_num(presented); ++i) chain += ToPEM(sk_X509_value(presented, i));

  std::vector<std::string> names = expected;
  // Without expected names the certificate has to match the host of the URL, not `dial_address`.
  if (names.empty()) names.push_back(parsed->host);
  LocalValidator local{roots, env, verify_chain};
  return local.ValidatePEM(ctx, chain, names);
}

}  // namespace kelpo::certificate
