// TCP connections and socket waits that end when the context does.
#pragma once

#include <chrono>
#include <string>

#include "backend/internal/core/context.h"
#include "backend/internal/core/status.h"
#include "backend/internal/core/unique_fd.h"

namespace kelpo::core {

using SteadyClock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events` (poll flags), the context ends or
// the deadline passes, checking the context in short slices.
Status WaitFd(const Context& ctx, int fd, short events, SteadyClock::time_point deadline);

// Connects to the first reachable address of `host` (a name or an IP
// literal without brackets) on `port`. Messages name the dial address
// ("[v6]:port" form for addresses with ":").
Result<UniqueFd> DialTCP(const Context& ctx, const std::string& host, int port,
                                     SteadyClock::time_point deadline);

}  // namespace kelpo::core
