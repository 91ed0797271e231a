/*
 * Derives the challenge record's name and matches it against zones. Names pass through
 * CanonicalDNSName first, so differences in case, outer spaces or one trailing dot do not affect a
 * comparison.
 */
#include "backend/internal/dnsprovider/record_names.h"

#include "backend/internal/core/text.h"

namespace kelpo::dnsprovider {

std::string CanonicalDNSName(std::string_view name) {
  std::string out = core::ToLower(core::TrimSpace(name));
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// "*.Example.com." and "example.com" both give "_acme-challenge.example.com", so their values can
// share one name.
std::string ChallengeFQDN(std::string_view domain) {
  std::string name = CanonicalDNSName(domain);
  if (core::StartsWith(name, "*.")) name.erase(0, 2);
  return "_acme-challenge." + name;
}

std::vector<std::string> ZoneCandidates(const std::string& fqdn) {
  std::vector<std::string> out;
  for (std::string name = CanonicalDNSName(fqdn); name.find('.') != std::string::npos;
       name = name.substr(name.find('.') + 1)) {
    out.push_back(name);
  }
  return out;
}

std::string LongestZone(const std::string& fqdn, const std::vector<std::string>& zones) {
  const std::string name = CanonicalDNSName(fqdn);
  std::string best;
  for (const std::string& raw : zones) {
    const std::string zone = CanonicalDNSName(raw);
    if (zone.empty() || zone.size() <= best.size()) continue;
    // The added dot keeps "badexample.com" out of zone "example.com".
    if (name == zone || core::EndsWith(name, "." + zone)) best = zone;
  }
  return best;
}

std::string RelativeName(const std::string& fqdn, const std::string& zone) {
  const std::string name = CanonicalDNSName(fqdn);
  const std::string z = CanonicalDNSName(zone);
  if (name == z) return "@";
  return name.substr(0, name.size() - z.size() - 1);
}

std::string QuoteTXT(std::string_view value) { return "\"" + std::string(value) + "\""; }

std::string UnquoteTXT(std::string_view text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') return std::string(text.substr(1, text.size() - 2));
  return std::string(text);
}

}  // namespace kelpo::dnsprovider
