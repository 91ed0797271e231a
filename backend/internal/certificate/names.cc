/*
 * Cleans and checks lists of certificate host names. Both list functions run entries through
 * Clean, skip empty ones, fail on the first invalid name and compare duplicates in cleaned form,
 * so "A.example.com." and "a.example.com" count as one.
 */
#include "backend/internal/certificate/names.h"


#include <algorithm>
#include <set>

#include "backend/internal/core/hostport.h"
#include "backend/internal/core/text.h"

namespace kelpo::certificate {
namespace {

// Underscores and non-ASCII bytes fail, so international names have to arrive in their "xn--"
// form.
bool ValidLabel(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

std::string Clean(const std::string& raw) {
  std::string name = core::TrimSpace(raw);
  if (name.ends_with('.')) name.pop_back();
  return core::ToLower(name);
}

}  // namespace

bool ValidDomain(std::string_view name) {
  if (name.starts_with("*.")) name.remove_prefix(2);
  // Length and dot are checked without the wildcard prefix, so "*.com" fails because "com" has no
  // dot.
  if (name.size() < 3 || name.size() > 253 || name.find('.') == std::string_view::npos) return false;
  for (const auto& label : core::Split(name, '.')) {
    if (!ValidLabel(label)) return false;
  }
  return true;
}

core::Result<std::vector<std::string>> NormalizeDomains(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& raw : names) {
    std::string name = Clean(raw);
    if (name.empty()) continue;
    if (!ValidDomain(name)) return core::Status::Error("证书域名无效：" + name, core::ErrorKind::kInvalidArgument);
    // The set keeps its own copy, so moving the name into `out` afterwards does not disturb
    // duplicate detection.
    if (seen.insert(name).second) out.push_back(std::move(name));
  }
  std::sort(out.begin(), out.end());
  if (out.empty()) return core::Status::Error("证书域名不能为空", core::ErrorKind::kInvalidArgument);
  return out;
}

core::Result<std::vector<std::string>> NormalizeValidationNames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& raw : names) {
    std::string name = Clean(raw);
    if (name.empty()) continue;
    std::string_view bare = name;
    if (bare.starts_with("*.")) bare.remove_prefix(2);
    // IPv6 literals contain colons and would fail ValidDomain, hence the separate test.
    if (!core::IsIPLiteral(bare) && !ValidDomain(name)) {
      return core::Status::Error("证书校验域名无效：" + name, core::ErrorKind::kInvalidArgument);
    }
    if (seen.insert(name).second) out.push_back(std::move(name));
  }
  if (out.empty()) return core::Status::Error("证书校验域名不能为空", core::ErrorKind::kInvalidArgument);
  return out;
}

std::string MatchProbe(const std::string& name) {
  // "*.example.com" is tested as "kelpo-wildcard-probe.example.com".
  if (name.starts_with("*.")) return "kelpo-wildcard-probe." + name.substr(2);
  return name;
}

}  // namespace kelpo::certificate
