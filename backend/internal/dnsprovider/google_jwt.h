// Google service-account credentials: the key file's fields and the RS256
// JWT assertion exchanged for an OAuth access token.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "backend/internal/core/env.h"
#include "backend/internal/core/status.h"

namespace kelpo::dnsprovider {

inline constexpr char kCloudDNSScope[] = "https://www.googleapis.com/auth/ndev.clouddns.readwrite";

struct ServiceAccount {
  std::string client_email;
  std::string private_key_id;
  std::shared_ptr<EVP_PKEY> key;  // RSA
  std::string project_id;
};

// From a key file's JSON object: "client_email" and an RSA "private_key"
// (PEM) are required; "private_key_id" and "project_id" are kept when present.
core::Result<ServiceAccount> ParseServiceAccount(const nlohmann::json& document);

// header.claims.signature, base64url each: {"alg":"RS256","typ":"JWT","kid"}
// and {"iss","scope","aud","iat","exp"} valid for one hour from `now`.
core::Result<std::string> ServiceAccountAssertion(const ServiceAccount& account, const std::string& scope,
                                                  const std::string& audience, core::TimePoint now);

}  // namespace kelpo::dnsprovider
