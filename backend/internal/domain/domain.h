// The managed domain record, its creation rules, the domain-name rule and the
// identifier generator shared by every kind of record.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/internal/core/env.h"
#include "backend/internal/core/status.h"

namespace kelpo::domain {

// Certificate types.
inline constexpr char kTypeSingle[] = "single";
inline constexpr char kTypeWildcard[] = "wildcard";
inline constexpr char kTypeSAN[] = "san";
// ACME environments.
inline constexpr char kStaging[] = "staging";
inline constexpr char kProduction[] = "production";
// Certificate states.
inline constexpr char kStatusPending[] = "pending";
inline constexpr char kStatusIssuing[] = "issuing";
inline constexpr char kStatusValid[] = "valid";
inline constexpr char kStatusFailed[] = "failed";
inline constexpr char kStatusError[] = "error";

struct Domain {
  std::string id;
  std::string name;
  std::string certificate_type;
  std::vector<std::string> sans;
  bool auto_renew = false;
  std::string acme_environment;
  std::string dns_provider;  // empty: the installation's provider
  std::string key_type;      // certificate key (KeyTypes); empty: RSA 2048
  std::string acme_profile;  // ACME profile the order names; empty: the CA's default
  std::string status;
  std::optional<core::TimePoint> expires_at;
  core::TimePoint created_at{};
  core::TimePoint updated_at{};
  bool operator==(const Domain&) const = default;
};

// API form: "dns_provider", "key_type", "acme_profile" and "expires_at" are
// left out when empty/absent.
void to_json(nlohmann::json& j, const Domain& d);

// Checks and normalises a new domain (see the rules in domain.cc).
core::Result<Domain> NewDomainWithOptions(std::string_view name, std::string_view certificate_type,
                                          const std::vector<std::string>& sans, bool auto_renew,
                                          std::string_view acme_environment, std::string_view dns_provider,
                                          core::Env* env = core::Env::Default());

// Host-name rule: at least two labels, an optional single leading "*.", LDH
// labels of 1-63 characters, an alphabetic top-level label of 2-63 letters.
bool IsValidName(std::string_view name);

// A random version-4 UUID in lowercase 8-4-4-4-12 form; if the random source
// fails, the current time in nanoseconds since the epoch.
std::string NewID(core::Env* env = core::Env::Default());

// Trims and lower-cases entries, drops empty and repeated ones (first wins).
std::vector<std::string> NormalizeSANs(const std::vector<std::string>& sans);

}  // namespace kelpo::domain
