// TLS settings of an SMTP connection.
#pragma once

#include <functional>
#include <string>

#include <openssl/ssl.h>

namespace kelpo::notification {

struct TLSSettings {
  std::string server_name;               // SNI and the name the certificate must carry
  int min_version = TLS1_2_VERSION;
  // Trusted roots (PEM file); empty uses $SSL_CERT_FILE when set, else the
  // system store. Certificates are always verified.
  std::string ca_file;
};

// Settings for a connection to `host`.
using SMTPTLSSettingsFn = std::function<TLSSettings(const std::string& host)>;

// Server name = host, TLS 1.2 at least, system trust.
TLSSettings DefaultTLSSettings(const std::string& host);

}  // namespace kelpo::notification
