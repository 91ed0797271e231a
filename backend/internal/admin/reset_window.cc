/*
 * Keeps the password-reset window as two files in the data directory: one with the plain code, one
 * with the state and only the code's hash. Opening draws a code, writes the code file and then the
 * active state; closing rewrites the state as inactive and then removes the code file. The command
 * puts a blocking wait between the two, and closing finds the state again through the data
 * directory.
 */
#include "backend/internal/admin/reset_window.h"

#include <unistd.h>

#include <array>
#include <string_view>

#include "backend/internal/admin/reset_state.h"
#include "backend/internal/core/atomic_file.h"
#include "backend/internal/core/paths.h"
#include "backend/internal/core/timefmt.h"

namespace kelpo::admin {
namespace {

using core::Result;
using core::Status;

// 32 symbols without 0/O and 1/I, so a code read aloud or retyped is unambiguous;
// 256 is a multiple of 32, so reducing a random byte keeps every symbol equally likely.
constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// Takes one random byte per symbol and uses the remainder as its index: byte 37 gives 37 % 32 = 5,
// which is F, and byte 255 gives 31, which is 9.
Result<std::string> NewCode(core::Env* env) {
  static_assert(kCodeAlphabet.size() == 32);
  std::array<uint8_t, kResetCodeLength> bytes{};
  if (Status s = env->RandomBytes(bytes); !s.ok()) return Status::Wrap("生成一次性校验码失败：", s);
  std::string code;
  for (uint8_t b : bytes) code.push_back(kCodeAlphabet[b % kCodeAlphabet.size()]);
  return code;
}

}  // namespace

Result<OpenedWindow> OpenResetWindow(const std::string& data_dir, const std::string& reset_url, core::Env* env,
                                     core::Duration ttl) {
  // The code is drawn before the disk is touched, so a random failure leaves no directory or file
  // behind.
  Result<std::string> code = NewCode(env);
  if (!code.ok()) return code.status();
  const std::string state_path = StatePath(data_dir);
  const std::string code_path = core::JoinPath({data_dir, kCodeFileName});
  if (Status s = core::MakeDirs(data_dir, 0700); !s.ok()) return Status::Wrap("创建密码重置状态目录失败：", s);
  // Written ahead of the state, so the code file exists by the time the new state names it. The
  // newline is not part of the code: the hash below covers the code alone.
  if (Status s = core::WriteFileAtomic(code_path, *code + "\n", 0600); !s.ok()) {
    return Status::Wrap("保存一次性校验码文件失败：", s);
  }
  const core::TimePoint now = env->Now();
  State state;
  state.active = true;
  state.reset_url = reset_url;
  state.code_hash = HashCode(*code);
  state.code_path = code_path;
  state.process_id = static_cast<int64_t>(::getpid());
  state.started_at = now;
  state.expires_at = now + ttl;
  if (Status s = WriteState(state_path, state); !s.ok()) {
    // A code without an open window must not linger.
    if (Status removed = RemoveCodeFile(state_path, state); !removed.ok()) {
      return Status::Wrap(s.message() + "；", removed);
    }
    return s;
  }
  return OpenedWindow{.code = *std::move(code),
                      .reset_url = reset_url,
                      .expires_at = *state.expires_at,
                      .state_path = state_path,
                      .code_path = code_path};
}

Status CloseResetWindow(const std::string& data_dir, core::Env* env) {
  const std::string state_path = StatePath(data_dir);
  Result<State> state = ReadState(state_path);
  // Without a readable state there is no recorded code path, so an empty State is passed along
  // with the state file's path. A missing state file then counts as success, while any other read
  // error is still returned.
  if (!state.ok()) {
    // Whatever the state file holds, the code must not outlive the tool.
    KELPO_RETURN_IF_ERROR(RemoveCodeFile(state_path, State{}));
    if (state.status().Has(core::ErrorKind::kFileNotExist)) return Status();
    return state.status();
  }
  state->active = false;
  state->code_hash.clear();
  state->expires_at = env->Now();
  KELPO_RETURN_IF_ERROR(WriteState(state_path, *state));
  return RemoveCodeFile(state_path, *state);
}

int RunResetPasswordCommand(const std::string& data_dir, const std::string& reset_url, std::ostream& out,
                            const std::function<void()>& wait_for_interrupt, core::Env* env) {
  Result<OpenedWindow> window = OpenResetWindow(data_dir, reset_url, env);
  if (!window.ok()) {
    out << "开启超级管理员密码重置入口失败：" << window.status().message() << "\n";
    return 1;
  }
  out << "超级管理员密码重置入口已开启。\n"
      << "重置地址：" << (window->reset_url.empty() ? "未配置（请先在系统设置中填写管理页面域名）" : window->reset_url)
      << "\n"
      << "一次性校验码：" << window->code << "\n"
      << "有效期至：" << core::FormatRFC3339(window->expires_at) << "（UTC）\n"
      << "请在浏览器中打开重置地址，输入一次性校验码并设置新密码；完成后按 Ctrl+C 关闭本次维护窗口。\n"
      << std::flush;
  // The text above is flushed first because this call blocks while the operator still has to read
  // the code.
  wait_for_interrupt();
  if (Status s = CloseResetWindow(data_dir, env); !s.ok()) {
    out << "关闭密码重置入口失败：" << s.message() << "\n";
    return 1;
  }
  out << "密码重置入口已关闭。\n";
  return 0;
}

}  // namespace kelpo::admin
