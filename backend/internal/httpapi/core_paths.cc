/*
 * Sorts request paths by exact and prefix comparison; the closing slash in the prefixes keeps
 * "/apiary" and "/resets" out.
 */
#include "backend/internal/httpapi/core_paths.h"

namespace kelpo::httpapi {

bool IsCorePath(std::string_view path) {
  return path == "/api" || path.starts_with("/api/") || path == "/healthz" || path == "/reset" ||
         path.starts_with("/reset/");
}

bool IsBackendPath(std::string_view path) { return IsCorePath(path) || path == "/readyz" || path == "/metrics"; }

}  // namespace kelpo::httpapi
