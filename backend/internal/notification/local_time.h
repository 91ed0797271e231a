// Local-time texts of the mails. The zone is an injected function so the
// texts do not depend on the machine running the tests.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "backend/internal/core/env.h"

namespace kelpo::notification {

// The local zone's offset from UTC at a given instant.
using UTCOffsetFn = std::function<std::chrono::seconds(core::TimePoint)>;

// The machine's zone (honours daylight saving at that instant).
std::chrono::seconds SystemUTCOffset(core::TimePoint t);
// A zone with a fixed offset.
UTCOffsetFn FixedUTCOffset(std::chrono::seconds offset);

// "2026-03-03 14:05:09" in the given zone.
std::string FormatLocalDateTime(core::TimePoint t, const UTCOffsetFn& zone);
// RFC 5322 date: "Tue, 03 Mar 2026 14:05:09 +0800".
std::string FormatMailDate(core::TimePoint t, const UTCOffsetFn& zone);

}  // namespace kelpo::notification
