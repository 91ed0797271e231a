// E-mail addresses as the configuration stores them: one bare RFC 5322
// addr-spec, compared in lower case.
#pragma once

#include <string>
#include <string_view>

#include "backend/internal/core/status.h"

namespace kelpo::config {

// Parses text that holds exactly one addr-spec ("local@domain", optionally
// surrounded by spaces) and returns the address the way a mail library reads
// it: a quoted local part loses its quotes and escapes. Display names,
// comments, angle brackets and groups are refused.
core::Result<std::string> ParseAddrSpec(std::string_view text);

// True when `value`, trimmed and lower-cased, is non-empty and parses to an
// address identical to that text (so "Name <a@b>" and "a@b (c)" fail).
bool IsPlainEmailAddress(std::string_view value);

}  // namespace kelpo::config
