/*
 * Starts from the built-in directory URLs and replaces each one separately when the lookup yields
 * a value that is not blank after trimming.
 */
#include "backend/internal/acme/directory_urls.h"

#include "backend/internal/core/text.h"

namespace kelpo::acme {

DirectoryURLs DirectoryURLs::FromEnvironment(const config::EnvLookup& lookup) {
  DirectoryURLs urls;
  auto override_with = [&](const char* name, std::string* url) {
    // An empty lookup function counts as nothing set.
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

}  // namespace kelpo::acme
