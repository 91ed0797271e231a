/*
 * Chooses an ACME directory URL by environment name, starting from built-in defaults that a lookup
 * may replace.
 */
#include "backend/internal/acme/directory_urls.h"

#include "backend/internal/core/text.h"

namespace kelpo::acme {

DirectoryURLs DirectoryURLs::FromEnvironment(const config::EnvLookup& lookup) {
  DirectoryURLs urls;
  auto override_with = [&](const char* name, std::string* url) {
    // An empty lookup function is accepted and leaves both defaults in place.
    if (!lookup) return;
    std::optional<std::string> value = lookup(name);
    if (!value) return;
    std::string trimmed = core::TrimSpace(*value);
    if (!trimmed.empty()) *url = std::move(trimmed);
  };
  override_with(kStagingDirectoryVar, &urls.staging);
  override_with(kProductionDirectoryVar, &urls.production);
  return urls;
}

core::Result<std::string> DirectoryURLs::For(std::string_view environment) const {
  std::string name = core::ToLower(core::TrimSpace(environment));
  if (name.empty() || name == "production") return production;
  if (name == "staging") return staging;
  // The message carries the normalized name, so " Foo " is reported as "foo".
  return core::Status::Error("ACME 环境无效：" + name);
}

}  // namespace kelpo::acme
