// The certificate request sent at finalization and the PEM form of its key.
#pragma once

#include <string>
#include <vector>

#include "backend/internal/acme/jws.h"

namespace kelpo::acme {

// DER of a SHA-256-signed CSR naming every entry of `names` as a DNS SAN
// (and the first as common name when it fits).
core::Result<std::string> BuildCSR(EVP_PKEY* key, const std::vector<std::string>& names);
// PKCS#8 "PRIVATE KEY" PEM, unencrypted.
core::Result<std::string> PrivateKeyPEM(EVP_PKEY* key);

}  // namespace kelpo::acme
