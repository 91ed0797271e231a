// Where the desktop program keeps its files: the base directory and the
// configuration path, from the environment or the platform's defaults.
#pragma once

#include <string>

#include "backend/internal/core/env_lookup.h"

namespace kelpo::desktop {

using core::EnvLookup;
using core::ProcessEnv;

// KELPO_DESKTOP_BASE_DIR, else the per-user configuration directory
// ($XDG_CONFIG_HOME or ~/.config), else the executable's directory, else ".".
std::string ResolveBaseDir(const EnvLookup& env, const std::string& executable_path);
// KELPO_CONFIG_PATH (trimmed) unless blank, else <base>/Kelpo/config/kelpo.json.
std::string ResolveConfigPath(const EnvLookup& env, const std::string& base_dir);
// /proc/self/exe, or "" when it cannot be read.
std::string ExecutablePath();

}  // namespace kelpo::desktop
