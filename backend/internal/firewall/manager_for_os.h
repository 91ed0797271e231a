// Choosing the firewall manager for the running system.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "backend/internal/firewall/manager.h"
#include "backend/internal/firewall/runner.h"

namespace kelpo::firewall {

// `system` is an operating system name ("linux", "windows", ...; trimmed and
// lower-cased here). Linux drives UFW or firewalld, Windows its Defender
// Firewall; any other system gets a manager that only says it did nothing.
// A null runner means the real one.
std::unique_ptr<Manager> NewManagerForOS(std::string_view system, std::shared_ptr<Runner> runner = nullptr);

// The running system's name in that form ("linux", "windows", "darwin", ...).
std::string CurrentSystem();

}  // namespace kelpo::firewall
