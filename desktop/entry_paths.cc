/*
 * Works out file locations by trying sources in order and taking the first usable one. Environment
 * values come through the lookup passed in, so callers can substitute their own; only
 * ExecutablePath asks the system directly. The base directory is meant to feed ResolveConfigPath.
 */
#include "desktop/entry_paths.h"

#include <unistd.h>

#include <cstdlib>

#include "backend/internal/core/paths.h"
#include "backend/internal/core/text.h"

namespace kelpo::desktop {

namespace {

// The per-user configuration directory as the platform reports it.
std::optional<std::string> UserConfigDir(const EnvLookup& env) {
  if (auto xdg = env("XDG_CONFIG_HOME"); xdg && !xdg->empty()) {
    // This ends the search without trying HOME, so ResolveBaseDir goes on to the executable's
    // directory.
    if (xdg->front() != '/') return std::nullopt;  // relative XDG paths are invalid
    return *xdg;
  }
  if (auto home = env("HOME"); home && !home->empty()) return *home + "/.config";
  return std::nullopt;
}

}  // namespace

std::string ResolveBaseDir(const EnvLookup& env, const std::string& executable_path) {
  if (auto v = env("KELPO_DESKTOP_BASE_DIR")) {
    std::string trimmed = core::TrimSpace(*v);
    if (!trimmed.empty()) return core::CleanPath(trimmed);
  }
  if (auto dir = UserConfigDir(env); dir && !core::IsBlank(*dir)) return core::CleanPath(*dir);
  if (!executable_path.empty()) return core::DirName(executable_path);
  return ".";
}

std::string ResolveConfigPath(const EnvLookup& env, const std::string& base_dir) {
  if (auto v = env("KELPO_CONFIG_PATH")) {
    std::string trimmed = core::TrimSpace(*v);
    // Unlike the base directory, this path is trimmed but not cleaned.
    if (!trimmed.empty()) return trimmed;
  }
  return core::JoinPath({base_dir, "Kelpo", "config", "kelpo.json"});
}

std::string ExecutablePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  // readlink adds no terminating zero, so the returned length sets the end.
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace kelpo::desktop
