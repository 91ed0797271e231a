// The JSON line of one log record.
#pragma once

#include <string>
#include <string_view>

#include "backend/internal/core/env.h"
#include "backend/internal/logging/logger.h"

namespace kelpo::logging {

// RFC 3339 with the fraction's trailing zeros removed and the local offset
// ("Z" when the local zone is UTC): "2026-12-15T14:03:05.123456789+08:00".
std::string FormatLocalTime(core::TimePoint t);

// {"time":…,"level":…,"msg":…,<attrs in order>} followed by a line end.
std::string FormatRecord(core::TimePoint t, Level level, std::string_view msg, const Attrs& attrs);

}  // namespace kelpo::logging
