#include "backend/internal/acme/base64url.h"

#include "backend/internal/secretstore/base64.h"

namespace kelpo::acme {

// The URL alphabet differs from the standard one in two characters only.
std::string Base64URL(std::string_view bytes) {
  std::string s = secretstore::EncodeRawStd(bytes);
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return s;
}

core::Result<std::string> DecodeBase64URL(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '+' || c == '/') return core::Status::Error("base64url 编码无效");
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  return secretstore::DecodeRawStd(s);
}

}  // namespace kelpo::acme
