// The self-contained HTML pages of the password-reset window: the form, the
// completion page and the refusal page (every inserted value HTML-escaped),
// and their JSON form for the interface.
#pragma once

#include <string>
#include <string_view>

#include "backend/internal/httpapi/http.h"

namespace kelpo::httpapi {

struct ResetPageData {
  std::string csrf_token;
  std::string message;
  bool success = false;
};

// Text with &, <, >, " and ' replaced by character references.
std::string EscapeHTML(std::string_view text);

std::string RenderResetPage(const ResetPageData& data);
std::string RenderResetSuccessPage(const ResetPageData& data);
// The heading and an error message, no form.
std::string RenderResetRefusalPage(std::string_view message);

// Answers `status` with `html` and the reset pages' caching, robots,
// referrer and content-security headers.
void WriteResetHTML(Response& res, int status, std::string html);
// The same outcome as JSON, with the pages' caching, robots and referrer
// headers.
void WriteResetJSON(Response& res, int status, const nlohmann::json& body);

}  // namespace kelpo::httpapi
