/*
 * Collects link targets by scanning for angle brackets instead of splitting at commas, so a comma
 * inside a URL does no harm.
 */
#include "backend/internal/acme/links.h"

namespace kelpo::acme {

std::vector<std::string> LinkURLs(const httpclient::Response& response, const std::string& rel) {
  std::vector<std::string> out;
  for (const std::string& header : response.Headers("link")) {
    // One header may carry several comma-separated links.
    size_t pos = 0;
    while (pos < header.size()) {
      size_t open = header.find('<', pos);
      if (open == std::string::npos) break;
      size_t close = header.find('>', open);
      // An unclosed '<' ends the scan of this header only; links already found are kept.
      if (close == std::string::npos) break;
      // Parameters of one link reach up to the next '<'.
      size_t next = header.find('<', close);
      std::string params = header.substr(close + 1, next == std::string::npos ? std::string::npos : next - close - 1);
      if (params.find("rel=\"" + rel + "\"") != std::string::npos || params.find("rel=" + rel) != std::string::npos) {
        out.push_back(header.substr(open + 1, close - open - 1));
      }
      pos = close + 1;
    }
  }
  return out;
}

}  // namespace kelpo::acme
