/*
 * Runs the reset window against a temporary directory and a fake environment, so that time and
 * random failures are under the test's control. The tests open and close windows through the
 * public functions, then check the result from outside: file contents and modes, the parsed state,
 * and whether VerifyCode accepts a code. The command is driven by a callback that stands in for
 * the operator's interrupt.
 */
#include "backend/internal/admin/reset_window.h"

#include <sys/stat.h>

#include <sstream>

#include <gtest/gtest.h>

#include "backend/internal/admin/reset_state.h"
#include "backend/internal/core/fake_env.h"
#include "backend/internal/core/timefmt.h"
#include "backend/internal/testsupport/testsupport.h"

namespace kelpo::admin {
namespace {

using testsupport::Exists;
using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::WriteAll;

constexpr char kUrl[] = "https://kelpo.example.com:8443/reset";

class ResetWindowTest : public ::testing::Test {
 protected:
  core::FakeEnv env_;
  TempDir dir_;
  // Built from dir_, so it has to be declared after it. The directory itself is not created here,
  // which lets the tests see whether opening a window makes it.
  std::string data_ = dir_.Join("data");
};

TEST_F(ResetWindowTest, OpenThenResetThenClose) {
  core::Result<OpenedWindow> w = OpenResetWindow(data_, kUrl, &env_);
  ASSERT_TRUE(w.ok()) << w.status().message();
  EXPECT_EQ(w->code.size(), kResetCodeLength);
  EXPECT_EQ(w->code.find_first_not_of("ABCDEFGHJKLMNPQRSTUVWXYZ23456789"), std::string::npos) << w->code;
  EXPECT_EQ(w->expires_at, env_.Now() + std::chrono::minutes(15));
  EXPECT_EQ(w->state_path, data_ + "/kelpo-admin-reset.json");
  EXPECT_EQ(ReadAll(w->code_path), w->code + "\n");
  struct stat st{};
  ASSERT_EQ(::stat(w->code_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(data_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  core::Result<State> state = ReadState(w->state_path);
  ASSERT_TRUE(state.ok());
  EXPECT_TRUE(IsOpen(*state, env_.Now()));
  EXPECT_EQ(state->reset_url, kUrl);
  EXPECT_EQ(state->started_at, env_.Now());
  EXPECT_EQ(state->code_path, w->code_path);
  EXPECT_GT(state->process_id, 0);
  EXPECT_EQ(ReadAll(w->state_path).find(w->code), std::string::npos) << "only the hash is stored";

  // The service side accepts the code as the operator may type it.
  std::string typed = " " + w->code + " ";
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF.
  for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(VerifyCode(w->state_path, typed, env_.Now()).ok());

  // Moves the clock off the start time, so the expiry checked below can only come from closing:
  // two minutes after the start, neither the start itself nor the original fifteen.
  env_.Advance(std::chrono::minutes(2));
  ASSERT_TRUE(CloseResetWindow(data_, &env_).ok());
  core::Result<State> closed = ReadState(w->state_path);
  ASSERT_TRUE(closed.ok());
  EXPECT_FALSE(closed->active);
  EXPECT_EQ(closed->code_hash, "");
  EXPECT_EQ(closed->expires_at, env_.Now());
  EXPECT_EQ(closed->reset_url, kUrl);
  EXPECT_FALSE(Exists(w->code_path));
  EXPECT_TRUE(VerifyCode(w->state_path, w->code, env_.Now()).status().Contains(WindowClosed()));
}

TEST_F(ResetWindowTest, EachWindowHasItsOwnCode) {
  core::Result<OpenedWindow> first = OpenResetWindow(data_, kUrl, &env_);
  core::Result<OpenedWindow> second = OpenResetWindow(data_, kUrl, &env_);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first->code, second->code);
  // Both windows use the same data directory, so the second state replaces the first and the
  // earlier code stops matching even though its fifteen minutes are not over.
  EXPECT_FALSE(VerifyCode(second->state_path, first->code, env_.Now()).ok());
  EXPECT_TRUE(VerifyCode(second->state_path, second->code, env_.Now()).ok());
}

TEST_F(ResetWindowTest, RandomFailureWritesNothing) {
  env_.FailRandom(true);
  core::Result<OpenedWindow> w = OpenResetWindow(data_, kUrl, &env_);
  ASSERT_FALSE(w.ok());
  // rfind with position 0 can match only at the very start, which makes this a prefix check; the
  // text after the prefix is left open.
  EXPECT_EQ(w.status().message().rfind("生成一次性校验码失败：", 0), 0u);
  EXPECT_FALSE(Exists(data_));
}

TEST_F(ResetWindowTest, CloseWithoutStateRemovesLeftoverCode) {
  ASSERT_EQ(::mkdir(data_.c_str(), 0700), 0);
  WriteAll(data_ + "/kelpo-admin-reset-code", "OLDCODE\n");
  EXPECT_TRUE(CloseResetWindow(data_, &env_).ok());
  EXPECT_FALSE(Exists(data_ + "/kelpo-admin-reset-code"));

  // Second case: the state file exists but cannot be parsed. Closing has to report that and still
  // remove the code file.
  WriteAll(data_ + "/kelpo-admin-reset-code", "OLDCODE\n");
  WriteAll(data_ + "/kelpo-admin-reset.json", "not json");
  const core::Status broken = CloseResetWindow(data_, &env_);
  EXPECT_EQ(broken.message().rfind("解析密码重置激活状态失败：", 0), 0u) << broken.message();
  EXPECT_FALSE(Exists(data_ + "/kelpo-admin-reset-code"));
}

TEST_F(ResetWindowTest, CommandShowsWindowAndClosesAfterInterrupt) {
  std::ostringstream out;
  bool open_while_waiting = false;
  // Runs exactly where the command would block, after opening and before closing, so it sees the
  // state as the service would during the wait.
  const int rc = RunResetPasswordCommand(data_, kUrl, out, [&] {
    core::Result<State> s = ReadState(StatePath(data_));
    open_while_waiting = s.ok() && IsOpen(*s, env_.Now());
    env_.Advance(std::chrono::minutes(1));
  }, &env_);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(open_while_waiting);
  const std::string text = out.str();
  EXPECT_NE(text.find(std::string("重置地址：") + kUrl), std::string::npos) << text;
  EXPECT_NE(text.find("一次性校验码："), std::string::npos) << text;
  // The fake clock stands at midnight when the window opens, and the default window adds fifteen
  // minutes. The minute advanced during the wait comes after this text was printed.
  EXPECT_NE(text.find("有效期至：2026-01-01T00:15:00Z"), std::string::npos) << text;
  EXPECT_NE(text.find("密码重置入口已关闭"), std::string::npos) << text;
  core::Result<State> after = ReadState(StatePath(data_));
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE(after->active);
  EXPECT_FALSE(Exists(data_ + "/kelpo-admin-reset-code"));

  // The printed code was the real one until the window closed.
  const size_t at = text.find("一次性校验码：") + std::string("一次性校验码：").size();
  // Both find and size count bytes, so the offset is right although the label is multi-byte UTF-8;
  // the code itself is ASCII, one byte per symbol.
  const std::string code = text.substr(at, kResetCodeLength);
  EXPECT_EQ(code.find_first_not_of("ABCDEFGHJKLMNPQRSTUVWXYZ23456789"), std::string::npos) << code;
}

TEST_F(ResetWindowTest, CommandReportsOpenFailure) {
  // A regular file at the data path makes creating the directory fail, after the code has been
  // drawn but before anything is written.
  WriteAll(data_, "a file where the data directory should be");
  std::ostringstream out;
  bool waited = false;
  EXPECT_EQ(RunResetPasswordCommand(data_, kUrl, out, [&] { waited = true; }, &env_), 1);
  EXPECT_FALSE(waited);
  EXPECT_NE(out.str().find("开启超级管理员密码重置入口失败："), std::string::npos) << out.str();
}

}  // namespace
}  // namespace kelpo::admin
