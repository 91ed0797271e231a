// Reading the process environment through one replaceable function, so code
// that depends on variables can be tested with a map instead.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace kelpo::core {

// Looks up one environment variable: nullopt when unset, "" when set but empty.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
EnvLookup ProcessEnv();
// One variable of the process environment.
std::optional<std::string> GetEnv(const std::string& name);
// A fixed set of variables (tests).
EnvLookup MapEnv(std::map<std::string, std::string> vars);

}  // namespace kelpo::core
