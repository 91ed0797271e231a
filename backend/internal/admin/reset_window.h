// The administration tool's side of the password-reset window: open a window
// with a fresh one-time code, close it again, and the interactive command that
// keeps it open until the operator stops it.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>

#include "backend/internal/core/env.h"
#include "backend/internal/core/status.h"

namespace kelpo::admin {

inline constexpr std::chrono::minutes kDefaultResetWindow{15};
inline constexpr size_t kResetCodeLength = 12;

struct OpenedWindow {
  std::string code;  // shown to the operator once; only its hash is stored
  std::string reset_url;
  core::TimePoint expires_at;
  std::string state_path;
  std::string code_path;
};

// Writes the code file (0600) and an active state file into `data_dir`.
core::Result<OpenedWindow> OpenResetWindow(const std::string& data_dir, const std::string& reset_url, core::Env* env,
                                           core::Duration ttl = kDefaultResetWindow);
// Marks the window inactive (expiring now) and destroys the code file. Without
// a state file only a leftover code file is removed.
core::Status CloseResetWindow(const std::string& data_dir, core::Env* env);

// `kelpo admin reset-password`: opens a window, prints the code, address and
// expiry, waits for `wait_for_interrupt` to return, then closes the window.
// Returns the process exit code.
int RunResetPasswordCommand(const std::string& data_dir, const std::string& reset_url, std::ostream& out,
                            const std::function<void()>& wait_for_interrupt, core::Env* env = core::Env::Default());

}  // namespace kelpo::admin
