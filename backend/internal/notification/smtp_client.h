// The client side of one SMTP session (RFC 5321) over an SMTPConn: greeting,
// EHLO, STARTTLS, AUTH PLAIN, MAIL, RCPT, DATA and QUIT. Each refusal comes
// back as an error carrying the server's code and text.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "backend/internal/core/status.h"
#include "backend/internal/notification/smtp_conn.h"
#include "backend/internal/notification/tls_settings.h"

namespace kelpo::notification {

class SMTPClient {
 public:
  explicit SMTPClient(std::unique_ptr<SMTPConn> conn) : conn_(std::move(conn)) {}

  // Reads the greeting and introduces the client (EHLO, or HELO when the
  // server does not know EHLO).
  core::Status Hello();
  // Whether the last EHLO answer announced the extension (case-insensitive).
  bool Extension(std::string_view name) const;
  // STARTTLS, the TLS handshake and a fresh EHLO over the protected stream.
  core::Status StartTLS(const TLSSettings& settings);
  bool tls() const { return conn_->tls(); }
  // SASL PLAIN with an empty authorisation identity.
  core::Status AuthPlain(const std::string& username, const std::string& password);
  core::Status Mail(const std::string& from);
  core::Status Rcpt(const std::string& to);
  core::Status Data();
  // The message, dot-stuffed, ending with CR LF.
  core::Status WriteData(std::string_view message);
  // The end-of-data marker; the server's acceptance of the mail.
  core::Status EndData();
  core::Status Quit();

 private:
  struct Reply {
    int code = 0;
    std::string text;  // the lines' texts joined with "\n"
  };
  core::Result<Reply> ReadReply();
  core::Status Send(std::string_view line);
  // Sends `line` (when not empty) and reads the reply; a reply outside
  // [min, max] is an error.
  core::Result<Reply> Command(std::string_view line, int min, int max);
  core::Status Ehlo();

  std::unique_ptr<SMTPConn> conn_;
  std::map<std::string, std::string> extensions_;  // upper-case keyword -> parameters
};

}  // namespace kelpo::notification
