// Date-time text as the databases hold it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "backend/internal/core/env.h"

namespace kelpo::database {

// SQLite storage form, in UTC: "2006-01-02 15:04:05.5 +0000 UTC" (fraction
// only when not zero, up to nine digits, trailing zeros removed).
std::string FormatSQLiteTime(core::TimePoint t);
// Reads the SQLite storage form, SQLite's own "2006-01-02 15:04:05" default
// form, MySQL DATETIME text (taken as UTC) and RFC 3339 variants.
std::optional<core::TimePoint> ParseDBTime(std::string_view text);

}  // namespace kelpo::database
