#include "backend/internal/httpapi/origin.h"

namespace kelpo::httpapi {

bool SplitOrigin(const std::string& url, std::string* scheme, std::string* host) {
  const size_t sep = url.find("://");
  if (sep == std::string::npos || sep == 0) return false;
  *scheme = url.substr(0, sep);
  std::string rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Runs after the path is cut off, so an "@" in the path or query is not mistaken for the end of
  // the user info.
  if (const size_t at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  *host = rest;
  return !host->empty();
}

}  // namespace kelpo::httpapi
