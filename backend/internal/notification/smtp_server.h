// A loopback aiosmtpd peer for the SMTP tests (testdata/smtp_server.py),
// started on a free port and killed on destruction.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/internal/testsupport/testsupport.h"

namespace kelpo::notification::testing {

struct SMTPServerOptions {
  std::string mode = "plain";  // "plain", "starttls" or "implicit"
  std::string host = "127.0.0.1";  // listen address (any of 127.0.0.0/8)
  std::string cert_file, key_file;  // for the TLS modes
  std::string user, password;       // enables AUTH when user is set
  std::string reject_prefix;        // recipients refused with 550
  std::string quit_reply;           // reply to QUIT instead of "221 Bye"
};

class SMTPTestServer {
 public:
  explicit SMTPTestServer(SMTPServerOptions options);
  bool ok() const { return ok_; }
  int port() const { return port_; }

  struct Received {
    std::string data;        // exact DATA bytes
    nlohmann::json envelope;  // mail_from, mail_options, rcpt_tos, tls, login
  };
  std::vector<Received> Messages() const;
  // One line per AUTH attempt: "<mechanism> ok|refused".
  std::vector<std::string> AuthAttempts() const;

 private:
  testsupport::TempDir dir_;
  int port_ = 0;
  bool ok_ = false;
  std::unique_ptr<testsupport::Process> process_;
};

}  // namespace kelpo::notification::testing
