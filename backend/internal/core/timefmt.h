// RFC 3339 text for times kept in UTC, and Go-style duration text ("2m0s").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "backend/internal/core/env.h"

namespace kelpo::core {

// "2006-01-02T15:04:05Z" (whole seconds, UTC).
std::string FormatRFC3339(TimePoint t);
// "2006-01-02T15:04:05.999999999Z": fraction with trailing zeros removed, UTC.
std::string FormatRFC3339Nano(TimePoint t);
// Accepts "Z" or a numeric offset and an optional fraction of up to 9 digits.
std::optional<TimePoint> ParseRFC3339(std::string_view text);
// Duration as Go prints it: "10s", "2m0s", "1h30m0s", "1.5s", "250ms", "0s".
std::string FormatDuration(Duration d);

}  // namespace kelpo::core
