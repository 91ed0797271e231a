// The byte stream of an SMTP session: a TCP connection, optionally running
// TLS, whose every read and write waits at most until the connection's
// deadline and stops as soon as the context ends.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "backend/internal/core/context.h"
#include "backend/internal/core/openssl_handles.h"
#include "backend/internal/core/status.h"
#include "backend/internal/core/unique_fd.h"
#include "backend/internal/notification/tls_settings.h"

namespace kelpo::notification {

class SMTPConn {
 public:
  using Clock = std::chrono::steady_clock;  // the clock of the TCP dial deadlines

  // Connects to `host` (a name or an IP literal without brackets) on `port`.
  static core::Result<std::unique_ptr<SMTPConn>> Dial(const core::Context& ctx, const std::string& host, int port,
                                                      Clock::time_point deadline);

  SMTPConn(const SMTPConn&) = delete;
  SMTPConn& operator=(const SMTPConn&) = delete;

  void SetDeadline(Clock::time_point deadline) { deadline_ = deadline; }
  bool tls() const { return ssl_ != nullptr; }

  // TLS client handshake on the stream; the server certificate is always
  // verified against the settings' roots and server name.
  core::Status StartTLS(const TLSSettings& settings);
  core::Status Write(std::string_view data);
  // One line without its line ending; longer lines than `limit` bytes fail.
  core::Result<std::string> ReadLine(size_t limit);
  // Received bytes not read yet.
  size_t Buffered() const { return buffer_.size(); }

 private:
  SMTPConn(core::Context ctx, core::UniqueFd fd, Clock::time_point deadline)
      : ctx_(std::move(ctx)), fd_(std::move(fd)), deadline_(deadline) {}

  core::Status Live() const;
  core::Status Wait(short events);
  core::Status SendRaw(std::string_view data);
  core::Result<size_t> RecvRaw(char* buf, size_t size);  // 0 at end of stream
  core::Status FlushTLS();
  core::Status FeedTLS();
  core::Status Fill();

  core::Context ctx_;
  core::UniqueFd fd_;
  Clock::time_point deadline_;
  core::SslCtxPtr ssl_ctx_;
  core::SslPtr ssl_;
  BIO* tls_in_ = nullptr;   // owned by ssl_
  BIO* tls_out_ = nullptr;  // owned by ssl_
  std::string buffer_;
};

}  // namespace kelpo::notification
