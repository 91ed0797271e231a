// The remote validator: connects to an HTTPS endpoint, takes the chain the
// server presents and applies the local validator (with chain verification).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/internal/certificate/validator.h"
#include "backend/internal/core/context.h"
#include "backend/internal/core/env.h"

namespace kelpo::certificate {

// Opens a connected TCP socket; returns its descriptor (the caller closes it).
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual core::Result<int> Dial(const core::Context& ctx, const std::string& host, const std::string& port) = 0;
};

// Plain TCP with a connect deadline taken from `ctx` and `timeout`.
class TcpDialer : public Dialer {
 public:
  explicit TcpDialer(core::Duration timeout) : timeout_(timeout) {}
  core::Result<int> Dial(const core::Context& ctx, const std::string& host, const std::string& port) override;

 private:
  core::Duration timeout_;
};

// "HTTPS 地址不能为空" / "HTTPS 地址格式无效"; a missing scheme means https.
core::Result<std::string> NormalizeHTTPSURL(std::string_view value);

struct RemoteValidator {
  std::optional<CertPool> roots;  // absent: system roots
  Dialer* dialer = nullptr;       // null: TcpDialer with the timeout
  core::Duration timeout{};       // zero or negative: 10 seconds
  core::Env* env = nullptr;       // clock; null: system clock
  // False skips only the trust-chain step (names and validity are still
  // checked): for certificates of the ACME staging environment.
  bool verify_chain = true;
  // "host:port" to connect to instead of the endpoint's own address; the
  // endpoint's host is still the server name sent and checked. Empty in
  // production; tests point it at a loopback server.
  std::string dial_address;

  core::Duration Timeout() const;
  // Connect, handshake (TLS >= 1.2, SNI, no verification during the
  // handshake) and validation all run under one deadline.
  core::Result<ValidationResult> ValidateHTTPS(const core::Context& ctx, const std::string& endpoint,
                                               const std::vector<std::string>& expected) const;
};

}  // namespace kelpo::certificate
