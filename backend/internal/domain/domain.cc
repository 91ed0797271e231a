/*
 * Turns raw user input into a certificate's domain record and writes such records as JSON.
 * NewDomainWithOptions is the way in: it normalises each text field it accepts in loose form,
 * checks it, settles the final name list, and only then assigns the id, status and timestamps, so
 * a refused request uses no randomness or clock. IsValidName and NormalizeSANs do the checking and
 * clean-up and keep no state. Time and random bytes come through core::Env.
 */
#include "backend/internal/domain/domain.h"

#include <array>
#include <cstdio>
#include <set>

#include "backend/internal/core/text.h"
#include "backend/internal/core/timefmt.h"

namespace kelpo::domain {
namespace {

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The empty check also guards front() and back() below, which need at least one character.
// Capitals fail, so the caller lowers the text first.
bool ValidLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  for (char c : label) {
    if (!IsLower(c) && !IsDigit(c) && c != '-') return false;
  }
  return label.front() != '-' && label.back() != '-';
}

}  // namespace

void to_json(nlohmann::json& j, const Domain& d) {
  j = nlohmann::json{{"id", d.id},
                     {"name", d.name},
                     {"certificate_type", d.certificate_type},
                     {"sans", d.sans},
                     {"auto_renew", d.auto_renew},
                     {"acme_environment", d.acme_environment}};
  if (!d.dns_provider.empty()) j["dns_provider"] = d.dns_provider;
  // Left out while they hold the defaults (RSA 2048, the CA's default profile).
  if (!d.key_type.empty()) j["key_type"] = d.key_type;
  if (!d.acme_profile.empty()) j["acme_profile"] = d.acme_profile;
  j["status"] = d.status;
  // The key is absent, not null, until an expiry is known.
  if (d.expires_at) j["expires_at"] = core::FormatRFC3339Nano(*d.expires_at);
  j["created_at"] = core::FormatRFC3339Nano(d.created_at);
  j["updated_at"] = core::FormatRFC3339Nano(d.updated_at);
}

// Works on its own trimmed, lower-cased copy, so " Example.COM " passes; a caller that stores the
// name must normalise it too. One leading "*." is dropped before the labels are counted:
// "*.example.com" leaves two and passes, "*.com" leaves one and fails.
bool IsValidName(std::string_view raw) {
  std::string name = core::TrimSpace(core::ToLower(raw));
  std::string_view rest = name;
  if (core::StartsWith(rest, "*.")) rest.remove_prefix(2);
  std::vector<std::string> labels = core::Split(rest, '.');
  if (labels.size() < 2) return false;
  const std::string& tld = labels.back();
  if (tld.size() < 2 || tld.size() > 63) return false;
  // Letters only, which also turns away IPv4 addresses such as 10.0.0.1.
  for (char c : tld) {
    if (!IsLower(c)) return false;
  }
  for (size_t i = 0; i + 1 < labels.size(); ++i) {
    if (!ValidLabel(labels[i])) return false;
  }
  return true;
}

std::string NewID(core::Env* env) {
  std::array<uint8_t, 16> b{};
  if (!env->RandomBytes(b).ok()) {
    // Without random bytes the id is the clock's tick count in decimal, so ids are not always
    // UUID-shaped.
    return std::to_string(env->Now().time_since_epoch().count());
  }
  // Sets the version 4 and variant bits of a UUID: 0xab in byte 6 becomes 0x4b, 0xff in byte 8
  // becomes 0xbf.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  std::string hex = core::HexLower(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
         "-" + hex.substr(20);
}

// Keeps the first of each duplicate, in input order: {" B.com", "a.com", "b.com", ""} gives
// {"b.com", "a.com"}.
std::vector<std::string> NormalizeSANs(const std::vector<std::string>& sans) {
  std::vector<std::string> out;
  std::set<std::string> kept;
  for (const auto& s : sans) {
    std::string n = core::ToLower(core::TrimSpace(s));
    if (n.empty() || kept.contains(n)) continue;
    kept.insert(n);
    out.push_back(std::move(n));
  }
  return out;
}

core::Result<Domain> NewDomainWithOptions(std::string_view name, std::string_view certificate_type,
                                          const std::vector<std::string>& sans, bool auto_renew,
                                          std::string_view acme_environment, std::string_view dns_provider,
                                          core::Env* env) {
  using core::Status;
  Domain d;
  d.name = core::ToLower(core::TrimSpace(name));
  if (!IsValidName(d.name)) return Status::Error("域名格式无效：" + d.name, core::ErrorKind::kInvalidArgument);
  // Compared exactly as given, unlike the environment below, which is trimmed and lower-cased
  // first.
  if (certificate_type != kTypeSingle && certificate_type != kTypeWildcard && certificate_type != kTypeSAN) {
    return Status::Error("证书类型无效：" + std::string(certificate_type), core::ErrorKind::kInvalidArgument);
  }
  d.certificate_type = std::string(certificate_type);
  d.acme_environment = core::ToLower(core::TrimSpace(acme_environment));
  if (d.acme_environment != kStaging && d.acme_environment != kProduction) {
    return Status::Error("ACME 环境无效：" + d.acme_environment, core::ErrorKind::kInvalidArgument);
  }
  d.dns_provider = core::ToLower(core::TrimSpace(dns_provider));
  std::vector<std::string> list = NormalizeSANs(sans);
  if (d.certificate_type == kTypeSAN) {
    // The primary name goes first and the list is deduplicated again, so a.com with the sole SAN
    // a.com shrinks to one name and is refused.
    std::vector<std::string> with_primary{d.name};
    with_primary.insert(with_primary.end(), list.begin(), list.end());
    list = NormalizeSANs(with_primary);
    if (list.size() < 2) return Status::Error("SAN 证书至少需要两个域名", core::ErrorKind::kInvalidArgument);
  }
  // Runs before the list is replaced below, so a malformed SAN fails the other certificate types
  // too.
  for (const auto& s : list) {
    if (!IsValidName(s)) return Status::Error("域名格式无效：" + s, core::ErrorKind::kInvalidArgument);
  }
  if (d.certificate_type != kTypeSAN) list = {d.name};
  const bool starred = core::StartsWith(d.name, "*.");
  if (d.certificate_type == kTypeWildcard && !starred) {
    return Status::Error("泛域名必须以 *. 开头", core::ErrorKind::kInvalidArgument);
  }
  if (d.certificate_type != kTypeWildcard && starred) {
    return Status::Error("只有泛域名证书类型允许使用 *. 域名", core::ErrorKind::kInvalidArgument);
  }
  d.sans = std::move(list);
  d.auto_renew = auto_renew;
  d.id = NewID(env);
  d.status = kStatusPending;
  d.created_at = d.updated_at = env->Now();
  return d;
}

}  // namespace kelpo::domain
