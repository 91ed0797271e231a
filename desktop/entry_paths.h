// Where the desktop program keeps its files: the base directory and the
// configuration path, from the environment or the platform's defaults.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace kelpo::desktop {

// Looks up an environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
EnvLookup ProcessEnv();

// KELPO_DESKTOP_BASE_DIR, else the per-user configuration directory
// ($XDG_CONFIG_HOME or ~/.config), else the executable's directory, else ".".
std::string ResolveBaseDir(const EnvLookup& env, const std::string& executable_path);
// KELPO_CONFIG_PATH (trimmed) unless blank, else <base>/Kelpo/config/kelpo.json.
std::string ResolveConfigPath(const EnvLookup& env, const std::string& base_dir);
// /proc/self/exe, or "" when it cannot be read.
std::string ExecutablePath();

}  // namespace kelpo::desktop
