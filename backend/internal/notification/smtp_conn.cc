/*
 * Carries an SMTP session's bytes between the socket and buffer_, in the clear until StartTLS
 * creates ssl_ and through OpenSSL from then on. Write and Fill branch on ssl_: without it they
 * use SendRaw and RecvRaw directly; with it they exchange plaintext with OpenSSL, while FlushTLS
 * and FeedTLS move the encrypted records between its memory BIOs and the socket. ReadLine cuts
 * lines from buffer_ and calls Fill when it holds no complete one. SendRaw and RecvRaw consult
 * Live before each transfer and Wait when the socket is not ready, so ctx_ and deadline_ govern
 * both modes.
 */
#include "backend/internal/notification/smtp_conn.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include "backend/internal/core/hostport.h"
#include "backend/internal/core/tcp_dial.h"

namespace kelpo::notification {
namespace {

using core::ErrorKind;
using core::Status;

Status TimedOut() { return Status::Error("等待 SMTP 服务器超时", ErrorKind::kDeadlineExceeded); }
Status Closed() { return Status::Error("SMTP 服务器关闭了连接", ErrorKind::kUnavailable); }

// Prefers the certificate verdict, which names the cause, over the general handshake text. The
// verdict is also X509_V_OK when the server sent no certificate, so that failure takes the second
// path.
std::string VerifyFailure(SSL* ssl) {
  const long result = SSL_get_verify_result(ssl);
  if (result != X509_V_OK) return std::string("服务器证书校验失败：") + X509_verify_cert_error_string(result);
  return core::OpenSSLErrorText("TLS 握手失败");
}

}  // namespace

core::Result<std::unique_ptr<SMTPConn>> SMTPConn::Dial(const core::Context& ctx, const std::string& host, int port,
                                                      Clock::time_point deadline) {
  auto fd = core::DialTCP(ctx, host, port, deadline);
  if (!fd.ok()) return fd.status();
  return std::unique_ptr<SMTPConn>(new SMTPConn(ctx, std::move(*fd), deadline));
}

Status SMTPConn::Wait(short events) {
  const Status s = core::WaitFd(ctx_, fd_.get(), events, deadline_);
  if (s.ok()) return s;
  // The context's own error, also when it ended just after the deadline.
  if (Status ended = ctx_.Err(); !ended.ok()) return Status::Wrap("SMTP 会话已中止：", ended);
  return s.Has(ErrorKind::kDeadlineExceeded) ? TimedOut() : s;
}

// Checked before every transfer too, so a peer that is always ready cannot
// keep a cancelled or overdue session going.
Status SMTPConn::Live() const {
  if (Status s = ctx_.Err(); !s.ok()) return Status::Wrap("SMTP 会话已中止：", s);
  if (Clock::now() >= deadline_) return TimedOut();
  return Status::OK();
}

// Returns OK once the kernel has taken all of data: if send accepts 600 of 1000 bytes, the next
// round offers the remaining 400. After an error part of it may already be out, so the same data
// must not be sent again on this connection.
Status SMTPConn::SendRaw(std::string_view data) {
  while (!data.empty()) {
    KELPO_RETURN_IF_ERROR(Live());
    const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Status::FromErrno("send", errno);
    KELPO_RETURN_IF_ERROR(Wait(POLLOUT));
  }
  return Status::OK();
}

core::Result<size_t> SMTPConn::RecvRaw(char* buf, size_t size) {
  for (;;) {
    KELPO_RETURN_IF_ERROR(Live());
    const ssize_t n = ::recv(fd_.get(), buf, size, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Status::FromErrno("recv", errno);
    KELPO_RETURN_IF_ERROR(Wait(POLLIN));
  }
}

// TLS runs over memory buffers so that every byte on the socket goes through
// SendRaw/RecvRaw: the same deadline and cancellation, and no SIGPIPE.
Status SMTPConn::FlushTLS() {
  char chunk[16384];
  for (;;) {
    const int n = BIO_read(tls_out_, chunk, sizeof chunk);
    if (n <= 0) return Status::OK();
    KELPO_RETURN_IF_ERROR(SendRaw(std::string_view(chunk, static_cast<size_t>(n))));
  }
}

Status SMTPConn::FeedTLS() {
  char chunk[16384];
  auto n = RecvRaw(chunk, sizeof chunk);
  if (!n.ok()) return n.status();
  if (*n == 0) return Closed();
  if (BIO_write(tls_in_, chunk, static_cast<int>(*n)) != static_cast<int>(*n)) {
    return Status::Error(core::OpenSSLErrorText("TLS 缓冲失败"));
  }
  return Status::OK();
}

Status SMTPConn::StartTLS(const TLSSettings& settings) {
  if (settings.server_name.empty()) return Status::Error("TLS 服务器名称为空", ErrorKind::kInvalidArgument);
  // Bytes still here arrived unencrypted; after the handshake ReadLine would hand them out as if
  // they had come over TLS.
  if (!buffer_.empty()) return Status::Error("SMTP 服务器在 TLS 握手前发送了多余数据");
  ERR_clear_error();
  ssl_ctx_.reset(SSL_CTX_new(TLS_client_method()));
  if (!ssl_ctx_) return Status::Error(core::OpenSSLErrorText("创建 TLS 上下文失败"));
  SSL_CTX_set_verify(ssl_ctx_.get(), SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_min_proto_version(ssl_ctx_.get(), settings.min_version) != 1) {
    return Status::Error(core::OpenSSLErrorText("设置 TLS 最低版本失败"));
  }
  const int loaded = settings.ca_file.empty()
                         ? SSL_CTX_set_default_verify_paths(ssl_ctx_.get())
                         : SSL_CTX_load_verify_locations(ssl_ctx_.get(), settings.ca_file.c_str(), nullptr);
  if (loaded != 1) return Status::Error(core::OpenSSLErrorText("加载受信任的根证书失败"));

  ssl_.reset(SSL_new(ssl_ctx_.get()));
  if (!ssl_) return Status::Error(core::OpenSSLErrorText("创建 TLS 连接失败"));
  // An IP literal is matched against the certificate's IP entries and gets no SNI, which carries
  // DNS names. For a host name, SNI lets the server choose its certificate and SSL_set1_host makes
  // verification check the name.
  if (core::IsIPLiteral(settings.server_name)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), settings.server_name.c_str()) != 1) {
      return Status::Error(core::OpenSSLErrorText("设置证书校验地址失败"));
    }
  } else if (SSL_set_tlsext_host_name(ssl_.get(), settings.server_name.c_str()) != 1 ||
             SSL_set1_host(ssl_.get(), settings.server_name.c_str()) != 1) {
    return Status::Error(core::OpenSSLErrorText("设置证书校验主机名失败"));
  }
  tls_in_ = BIO_new(BIO_s_mem());
  tls_out_ = BIO_new(BIO_s_mem());
  if (tls_in_ == nullptr || tls_out_ == nullptr) {
    BIO_free(tls_in_);
    BIO_free(tls_out_);
    tls_in_ = tls_out_ = nullptr;
    return Status::Error(core::OpenSSLErrorText("创建 TLS 缓冲失败"));
  }
  BIO_set_mem_eof_return(tls_in_, -1);  // empty means "wait for more", not end of stream
  SSL_set_bio(ssl_.get(), tls_in_, tls_out_);
  SSL_set_connect_state(ssl_.get());

  // Each round lets OpenSSL go as far as it can, sends what it produced and then reads. In the
  // first round that is the ClientHello: without the flush before FeedTLS, both sides would wait
  // until the deadline. The round with rc == 1 flushes as well, since the client's last handshake
  // message may still be in tls_out_.
  for (;;) {
    const int rc = SSL_do_handshake(ssl_.get());
    const int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), rc);
    if (err != SSL_ERROR_NONE && err != SSL_ERROR_WANT_READ) {
      const std::string why = VerifyFailure(ssl_.get());
      // The alert telling the server why is a courtesy; the handshake error is what counts.
      if (Status alert = FlushTLS(); !alert.ok()) return Status::Error(why + "（" + alert.message() + "）");
      return Status::Error(why);
    }
    KELPO_RETURN_IF_ERROR(FlushTLS());
    if (rc == 1) return Status::OK();
    KELPO_RETURN_IF_ERROR(FeedTLS());
  }
}

Status SMTPConn::Write(std::string_view data) {
  if (!ssl_) return SendRaw(data);
  while (!data.empty()) {
    size_t written = 0;
    const int rc = SSL_write_ex(ssl_.get(), data.data(), data.size(), &written);
    // Read before FlushTLS, because SSL_get_error judges the call just made and other OpenSSL
    // calls in between could change its answer.
    const int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), rc);
    KELPO_RETURN_IF_ERROR(FlushTLS());
    if (rc == 1) {
      data.remove_prefix(written);
      continue;
    }
    if (err != SSL_ERROR_WANT_READ) {
      return Status::Error(core::OpenSSLErrorText("TLS 写入失败"), ErrorKind::kUnavailable);
    }
    // data is unchanged here, so the retry passes the same pointer and length, as OpenSSL
    // requires.
    KELPO_RETURN_IF_ERROR(FeedTLS());
  }
  return Status::OK();
}

Status SMTPConn::Fill() {
  char chunk[4096];
  if (!ssl_) {
    auto n = RecvRaw(chunk, sizeof chunk);
    if (!n.ok()) return n.status();
    if (*n == 0) return Closed();
    buffer_.append(chunk, *n);
    return Status::OK();
  }
  for (;;) {
    size_t got = 0;
    const int rc = SSL_read_ex(ssl_.get(), chunk, sizeof chunk, &got);
    const int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), rc);
    KELPO_RETURN_IF_ERROR(FlushTLS());
    if (rc == 1) {
      buffer_.append(chunk, got);
      return Status::OK();
    }
    if (err == SSL_ERROR_ZERO_RETURN) return Closed();
    if (err != SSL_ERROR_WANT_READ) return Status::Error(core::OpenSSLErrorText("TLS 读取失败"), ErrorKind::kUnavailable);
    KELPO_RETURN_IF_ERROR(FeedTLS());
  }
}

// limit counts the bytes before LF, a CR included: with 512, an LF at index 512 passes and one at
// 513 fails. An over-long line stays in buffer_, so a repeated call with the same limit fails too.
core::Result<std::string> SMTPConn::ReadLine(size_t limit) {
  for (;;) {
    const size_t lf = buffer_.find('\n');
    if (lf != std::string::npos) {
      if (lf > limit) break;
      std::string line = buffer_.substr(0, lf);
      buffer_.erase(0, lf + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // Without an LF in more than limit bytes the line is already too long; stopping here keeps a
    // peer that sends no LF from growing buffer_ without bound.
    if (buffer_.size() > limit) break;
    KELPO_RETURN_IF_ERROR(Fill());
  }
  return Status::Error("SMTP 服务器的应答行过长", ErrorKind::kUnavailable);
}

}  // namespace kelpo::notification
