// The super-administrator password-reset window as two files in the data
// directory: the state file "kelpo-admin-reset.json" (opened by the
// administration tool, read and closed by the service) and the one-time code
// file it names. Only the SHA-256 of the code is ever kept in the state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/internal/core/env.h"
#include "backend/internal/core/status.h"

namespace kelpo::admin {

inline constexpr std::string_view kStateFileName = "kelpo-admin-reset.json";
inline constexpr std::string_view kCodeFileName = "kelpo-admin-reset-code";

struct State {
  bool active = false;
  std::string reset_url;
  std::string code_hash;  // lowercase hex SHA-256 of the trimmed, upper-cased code
  std::string code_path;  // blank: kCodeFileName beside the state file
  int64_t process_id = 0;
  std::optional<core::TimePoint> started_at;  // absent keys stay absent when rewritten
  std::optional<core::TimePoint> expires_at;
};

// "密码重置会话已关闭": the cause of every refusal for a closed, expired or
// foreign window, recognisable with `status.Contains(WindowClosed())`.
const core::Status& WindowClosed();

// The state file inside `data_dir`.
std::string StatePath(const std::string& data_dir);
// The code file a state names, resolved against the state file's directory.
std::string CodeFilePath(const std::string& state_path, const State& state);

// A missing file keeps the kind kFileNotExist in the chain.
core::Result<State> ReadState(const std::string& path);
core::Result<State> ParseState(std::string_view text);
// Indented JSON with a final line feed, through path + ".tmp" (0600) renamed
// into place; the directory is created 0700 when missing.
core::Status WriteState(const std::string& path, const State& state);
std::string EncodeState(const State& state);

// Active, with a hash, not yet expired, and not the window this process
// closed last (`closed_hash`, empty when none).
bool IsOpen(const State& state, core::TimePoint now, std::string_view closed_hash = {});
// Lowercase hex SHA-256 of the code after trimming and upper-casing it.
std::string HashCode(std::string_view code);

// Removes the state's code file; a missing file is not an error.
core::Status RemoveCodeFile(const std::string& state_path, const State& state);

// Checks `code` against the window in the state file. A closed window also
// loses its code file; a wrong code changes nothing.
core::Result<State> VerifyCode(const std::string& state_path, std::string_view code, core::TimePoint now);
// Closes the window `verified` came from (same hash, still open): active
// false, no hash, expires_at now, other keys kept; then removes the code file.
core::Status Consume(const std::string& state_path, core::TimePoint now, const State& verified);

}  // namespace kelpo::admin
