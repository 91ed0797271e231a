/*
 * Supplies interchangeable variable lookups, one over the process environment and one over a fixed
 * map.
 */
#include "backend/internal/core/env_lookup.h"

#include <cstdlib>

namespace kelpo::core {

std::optional<std::string> GetEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  // Copied because a later setenv or putenv may invalidate getenv's pointer.
  return std::string(v);
}

EnvLookup ProcessEnv() { return GetEnv; }

EnvLookup MapEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace kelpo::core
