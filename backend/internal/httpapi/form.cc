/*
 * Splits a body at "&" and each pair at its first "=", decodes both halves and stores them in a
 * map, stopping with an error at the first escape that does not decode.
 */
#include "backend/internal/httpapi/form.h"

#include <algorithm>

#include "backend/internal/httpapi/http.h"

namespace kelpo::httpapi {
namespace {

bool DecodeComponent(std::string_view raw, std::string* out) {
  std::string plus(raw);
  // Done before the percent escapes are decoded, so an escaped plus survives: "1+1%2B" becomes "1
  // 1+".
  std::replace(plus.begin(), plus.end(), '+', ' ');
  return PercentDecode(plus, out);
}

}  // namespace

core::Result<Form> ParseForm(std::string_view body) {
  Form form;
  while (!body.empty()) {
    const size_t amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    std::string key, value;
    if (!DecodeComponent(pair.substr(0, eq), &key) ||
        (eq != std::string_view::npos && !DecodeComponent(pair.substr(eq + 1), &value))) {
      return core::Status::Error("表单编码无效", core::ErrorKind::kInvalidArgument);
    }
    form.emplace(std::move(key), std::move(value));  // keeps the first value
  }
  return form;
}

}  // namespace kelpo::httpapi
