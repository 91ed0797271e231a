/*
 * Keeps a password-reset window in a JSON state file and a separate code file. VerifyCode reads
 * the state, applies IsOpen and compares hashes; the State it returns is later handed to Consume,
 * which reads the file again and closes the window if the hash is still the same. Nothing is
 * cached between calls, so the files decide each time. Refusals return WindowClosed(), while read,
 * parse and write failures carry a prefix naming the step.
 */
#include "backend/internal/admin/reset_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "backend/internal/core/atomic_file.h"
#include "backend/internal/core/digest.h"
#include "backend/internal/core/json_bind.h"
#include "backend/internal/core/paths.h"
#include "backend/internal/core/text.h"
#include "backend/internal/core/timefmt.h"

namespace kelpo::admin {
namespace {

using core::ErrorKind;
using core::Json;
using core::Result;
using core::Status;
using core::TimePoint;

Status FieldError(std::string_view key, std::string_view want) {
  return Status::Error("字段 " + std::string(key) + " 应为" + std::string(want), ErrorKind::kInvalidArgument);
}

// Reads the members this program knows; other members are the tool's own and ignored.
Status ReadMembers(const Json& doc, State* state) {
  for (const auto& [key, value] : doc.items()) {
    // A null member counts as absent and leaves the default, so "started_at": null yields no start
    // time.
    if (value.is_null()) continue;
    if (key == "active") {
      if (!value.is_boolean()) return FieldError(key, "布尔值");
      state->active = value.get<bool>();
    } else if (key == "reset_url" || key == "code_hash" || key == "code_path") {
      if (!value.is_string()) return FieldError(key, "文本");
      std::string* out = key == "reset_url" ? &state->reset_url
                         : key == "code_hash" ? &state->code_hash
                                              : &state->code_path;
      *out = value.get<std::string>();
    } else if (key == "process_id") {
      // A number with a fraction, such as 1.5, is refused instead of being cut to 1.
      if (!value.is_number_integer()) return FieldError(key, "整数");
      state->process_id = value.get<int64_t>();
    } else if (key == "started_at" || key == "expires_at") {
      if (!value.is_string()) return FieldError(key, "RFC 3339 时间");
      const std::optional<TimePoint> t = core::ParseRFC3339(value.get<std::string>());
      if (!t) return FieldError(key, "RFC 3339 时间");
      (key == "started_at" ? state->started_at : state->expires_at) = *t;
    }
  }
  return Status();
}

// Rewrites the state as closed at `now`, then destroys the code.
Status Close(const std::string& state_path, State state, TimePoint now) {
  // `state` is this function's own copy. The closed state is written before the code file goes: if
  // writing fails, the code file is kept, and if the removal fails, the file on disk already says
  // closed and no longer holds a hash.
  state.active = false;
  state.code_hash.clear();
  state.expires_at = now;
  KELPO_RETURN_IF_ERROR(WriteState(state_path, state));
  return RemoveCodeFile(state_path, state);
}

}  // namespace

const Status& WindowClosed() {
  // Built once on the first call, which C++ makes thread-safe for a local static, and shared by
  // all refusals.
  static const Status kClosed = Status::Error("密码重置会话已关闭", ErrorKind::kConflict);
  return kClosed;
}

std::string StatePath(const std::string& data_dir) { return core::JoinPath({data_dir, kStateFileName}); }

std::string CodeFilePath(const std::string& state_path, const State& state) {
  // A path of nothing but whitespace counts as none. For /data/kelpo-admin-reset.json the fallback
  // is /data/kelpo-admin-reset-code.
  if (!core::IsBlank(state.code_path)) return state.code_path;
  return core::JoinPath({core::DirName(state_path), kCodeFileName});
}

Result<State> ParseState(std::string_view text) {
  Result<Json> doc = core::DecodeSingleJSON(text, 0);
  if (!doc.ok()) return Status::Wrap("解析密码重置激活状态失败：", doc.status());
  State state;
  // A document that is just null gives the default state, which is inactive and so never open.
  if (doc->is_null()) return state;
  if (!doc->is_object()) {
    return Status::Wrap("解析密码重置激活状态失败：",
                        Status::Error("内容应为 JSON 对象", ErrorKind::kInvalidArgument));
  }
  if (Status s = ReadMembers(*doc, &state); !s.ok()) return Status::Wrap("解析密码重置激活状态失败：", s);
  return state;
}

Result<State> ReadState(const std::string& path) {
  Result<std::string> text = core::ReadFile(path);
  if (!text.ok()) return Status::Wrap("读取密码重置激活状态失败：", text.status());
  return ParseState(*text);
}

std::string EncodeState(const State& state) {
  core::OrderedJson doc;
  doc["active"] = state.active;
  doc["reset_url"] = state.reset_url;
  doc["code_hash"] = state.code_hash;
  // Optional members are left out when unset, while the others are written even when empty or
  // zero. The ordered JSON type keeps the keys in the order assigned here.
  if (!state.code_path.empty()) doc["code_path"] = state.code_path;
  doc["process_id"] = state.process_id;
  if (state.started_at) doc["started_at"] = core::FormatRFC3339Nano(*state.started_at);
  if (state.expires_at) doc["expires_at"] = core::FormatRFC3339Nano(*state.expires_at);
  return doc.dump(2) + "\n";
}

Status WriteState(const std::string& path, const State& state) {
  if (Status s = core::MakeDirs(core::DirName(path), 0700); !s.ok()) {
    return Status::Wrap("创建密码重置状态目录失败：", s);
  }
  std::string data;
  // Serialising throws when a string is not valid UTF-8; the exception becomes a Status here,
  // before any file is written.
  try {
    data = EncodeState(state);
  } catch (const Json::exception& e) {
    return Status::Wrap("编码密码重置激活状态失败：", core::JSONError(e));
  }
  // Filled in by the writer with the step it reached, which selects the message for a failure.
  core::WriteStep step = core::WriteStep::kNone;
  const Status written =
      core::WriteFileDurably(path, data, core::WriteOptions{.mode = 0600, .temp_path = path + ".tmp"}, &step);
  if (!written.ok()) {
    switch (step) {
      case core::WriteStep::kChmod:
        return Status::Wrap("设置密码重置临时状态权限失败：", written);
      case core::WriteStep::kPlace:
        return Status::Wrap("保存密码重置激活状态失败：", written);
      default:
        return Status::Wrap("保存密码重置临时状态失败：", written);
    }
  }
  // Sets the mode on the placed file as well. When this fails the caller gets an error although
  // the new content is already in place.
  if (::chmod(path.c_str(), 0600) != 0) {
    return Status::Wrap("设置密码重置状态文件权限失败：", Status::FromErrno("chmod " + path, errno));
  }
  return Status();
}

bool IsOpen(const State& state, TimePoint now, std::string_view closed_hash) {
  // The comparison is strict, so a window is closed at the exact moment it expires, and one
  // without an expiry is never open. The default empty closed_hash cannot match, because an empty
  // code_hash has already been ruled out.
  return state.active && !state.code_hash.empty() && state.expires_at && now < *state.expires_at &&
         state.code_hash != closed_hash;
}

std::string HashCode(std::string_view code) {
  std::string normalized = core::TrimSpace(code);
  for (char& c : normalized) {
    // Only ASCII letters are raised, independent of the locale: "  abcd2345efgh\n" hashes as
    // "ABCD2345EFGH".
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return core::Hex(core::Sha256(normalized));
}

Status RemoveCodeFile(const std::string& state_path, const State& state) {
  const std::string path = CodeFilePath(state_path, state);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Status::Wrap("销毁一次性校验码文件失败：", Status::FromErrno("remove " + path, errno));
  }
  return Status();
}

Result<State> VerifyCode(const std::string& state_path, std::string_view code, TimePoint now) {
  Result<State> state = ReadState(state_path);
  if (!state.ok()) return state.status();
  // No closed_hash is passed, so the file alone decides. If the leftover code file cannot be
  // removed, that error is returned in place of the refusal.
  if (!IsOpen(*state, now)) {
    if (Status s = RemoveCodeFile(state_path, *state); !s.ok()) return s;
    return WindowClosed();
  }
  // A wrong code gets the same status as a closed window, and nothing is written, so the right
  // code still works afterwards.
  if (!core::ConstantTimeEqual(HashCode(code), state->code_hash)) return WindowClosed();
  return state;
}

Status Consume(const std::string& state_path, TimePoint now, const State& verified) {
  // The window may have expired or been replaced since VerifyCode, so the file is read again and
  // not taken from `verified`.
  Result<State> current = ReadState(state_path);
  if (!current.ok()) return current.status();
  if (!IsOpen(*current, now)) {
    if (Status s = RemoveCodeFile(state_path, *current); !s.ok()) return s;
    return WindowClosed();
  }
  // If a new window with another code was opened in between, the hashes differ and the new window
  // stays open.
  if (!core::ConstantTimeEqual(current->code_hash, verified.code_hash)) return WindowClosed();
  // Closes the state just read, so its other known members come from the file as it is now.
  return Close(state_path, *std::move(current), now);
}

}  // namespace kelpo::admin
