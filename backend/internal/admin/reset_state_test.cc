/*
 * Exercises the reset window through real files in a temporary directory with a fake clock. The
 * fixture writes an open window, and the tests then edit the state, verify codes, consume the
 * window or write the state themselves. They look at the returned status and also at what is left
 * on disk: contents, modes, the code file and the temporary file. Refusals are recognised through
 * WindowClosed(), other failures by the prefix of their message.
 */
#include "backend/internal/admin/reset_state.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "backend/internal/core/digest.h"
#include "backend/internal/core/fake_env.h"
#include "backend/internal/core/timefmt.h"
#include "backend/internal/testsupport/testsupport.h"

namespace kelpo::admin {
namespace {

using std::chrono::minutes;
using testsupport::Exists;
using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::WriteAll;

constexpr char kCode[] = "ABCD2345EFGH";

// The mask drops the file-type bits of st_mode, so the result compares directly with values such
// as 0600.
mode_t ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class ResetStateTest : public ::testing::Test {
 protected:
  // An open window written the way the administration tool writes it.
  State OpenState() {
    // code_path stays empty, so the code file is found by its default name beside the state file.
    // The window is 15 minutes long, with one already gone and 14 left.
    State s;
    s.active = true;
    s.reset_url = "https://kelpo.example.com:8443/reset";
    s.code_hash = HashCode(kCode);
    s.process_id = 4242;
    s.started_at = env_.Now() - minutes(1);
    s.expires_at = env_.Now() + minutes(14);
    return s;
  }
  void WriteRaw(const State& s) {
    // Bypasses WriteState, so the tests of reading and closing do not depend on its directory,
    // mode and rename steps.
    WriteAll(state_path_, EncodeState(s));
    WriteAll(code_path_, std::string(kCode) + "\n");
  }

  core::FakeEnv env_;
  TempDir dir_;
  // Both names are spelled out and not taken from the header's constants, so changing a constant
  // there would show up as a failure. The paths come after dir_ because they are initialised from
  // it.
  std::string state_path_ = dir_.Join("kelpo-admin-reset.json");
  std::string code_path_ = dir_.Join("kelpo-admin-reset-code");
};

TEST_F(ResetStateTest, HashTrimsAndUpperCases) {
  // Computed straight from the digest functions, so the expectation does not go through the code
  // under test.
  const std::string want = core::Hex(core::Sha256(kCode));
  EXPECT_EQ(HashCode(kCode), want);
  EXPECT_EQ(HashCode("  abcd2345efgh\n"), want);
  EXPECT_EQ(HashCode("AbCd2345eFgH"), want);
  // A SHA-256 digest is 32 bytes, written as two hex digits each.
  EXPECT_EQ(want.size(), 64u);
  EXPECT_NE(HashCode("ABCD2345EFG"), want);
}

TEST_F(ResetStateTest, OpenWindowRule) {
  struct Case {
    const char* name;
    // A plain function pointer takes lambdas without captures, which is why the current time is
    // passed as an argument.
    void (*edit)(State&, core::TimePoint now);
    std::string closed_hash;
    bool open;
  };
  // Each refused row breaks one condition and leaves the rest of the open window intact. "expired
  // exactly now" pins the strict comparison, and the last two rows change only the remembered
  // hash, not the state.
  const Case cases[] = {
      {"open", [](State&, core::TimePoint) {}, "", true},
      {"inactive", [](State& s, core::TimePoint) { s.active = false; }, "", false},
      {"no hash", [](State& s, core::TimePoint) { s.code_hash.clear(); }, "", false},
      {"expired exactly now", [](State& s, core::TimePoint now) { s.expires_at = now; }, "", false},
      {"expired", [](State& s, core::TimePoint now) { s.expires_at = now - minutes(1); }, "", false},
      {"no expiry", [](State& s, core::TimePoint) { s.expires_at.reset(); }, "", false},
      {"closed by this process", [](State&, core::TimePoint) {}, HashCode(kCode), false},
      {"another window closed", [](State&, core::TimePoint) {}, HashCode("OTHER"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State s = OpenState();
    c.edit(s, env_.Now());
    WriteRaw(s);
    core::Result<State> read = ReadState(state_path_);
    ASSERT_TRUE(read.ok()) << read.status().message();
    EXPECT_EQ(IsOpen(*read, env_.Now(), c.closed_hash), c.open);

    // Verification agrees with the rule (the closed hash is the server's own memory, not the file's).
    core::Result<State> verified = VerifyCode(state_path_, kCode, env_.Now());
    // VerifyCode has no closed_hash argument, so for the last two rows it would accept the code
    // whatever IsOpen says; the comparison is limited to rows without one.
    if (c.closed_hash.empty()) {
      EXPECT_EQ(verified.ok(), c.open);
      if (!c.open) {
        EXPECT_TRUE(verified.status().Contains(WindowClosed()));
        // The message is compared whole, so a prefix wrapped around the refusal would fail here.
        EXPECT_EQ(verified.status().message(), "密码重置会话已关闭");
        EXPECT_FALSE(Exists(code_path_)) << "a closed window keeps no code";
      }
    }
  }
}

TEST_F(ResetStateTest, MissingOrBrokenStateFile) {
  core::Result<State> missing = ReadState(state_path_);
  ASSERT_FALSE(missing.ok());
  // The kind has to survive the wrapping in ReadState, so callers can tell a missing file from a
  // damaged one.
  EXPECT_TRUE(missing.status().Has(core::ErrorKind::kFileNotExist));
  EXPECT_FALSE(VerifyCode(state_path_, kCode, env_.Now()).ok());

  // In order: truncated JSON, an array where an object is needed, text for a boolean, text that is
  // no timestamp, and a fraction for an integer.
  for (const char* text : {"{", "[]", "{\"active\": \"yes\"}", "{\"expires_at\": \"tomorrow\"}",
                           "{\"process_id\": 1.5}"}) {
    SCOPED_TRACE(text);
    WriteAll(state_path_, text);
    core::Result<State> read = ReadState(state_path_);
    ASSERT_FALSE(read.ok());
    // rfind with position 0 can match at the start alone, so this is a prefix test.
    EXPECT_EQ(read.status().message().rfind("解析密码重置激活状态失败：", 0), 0u) << read.status().message();
  }
  // Keys the tool adds for itself are not this program's business.
  WriteAll(state_path_, R"({"active": true, "code_hash": "ab", "tool_version": 3, "started_at": null})");
  core::Result<State> extra = ReadState(state_path_);
  ASSERT_TRUE(extra.ok()) << extra.status().message();
  // The two-character hash is accepted because parsing checks types, not the length of a digest.
  EXPECT_TRUE(extra->active);
  EXPECT_FALSE(extra->started_at.has_value());
}

TEST_F(ResetStateTest, VerifyAcceptsNormalisedCodeAndRejectsWrongOneWithoutChange) {
  WriteRaw(OpenState());
  const std::string before = ReadAll(state_path_);
  // The same window is verified three times in a row: checking a code does not use it up, Consume
  // does.
  for (const char* entered : {kCode, "abcd2345efgh", "  ABCD2345EFGH \t\n"}) {
    core::Result<State> ok = VerifyCode(state_path_, entered, env_.Now());
    ASSERT_TRUE(ok.ok()) << entered << ": " << ok.status().message();
    EXPECT_EQ(ok->code_hash, HashCode(kCode));
  }
  // Nothing entered, the last character changed, and one character too many.
  for (const char* entered : {"", "ABCD2345EFGX", "ABCD2345EFGH1"}) {
    core::Result<State> bad = VerifyCode(state_path_, entered, env_.Now());
    ASSERT_FALSE(bad.ok()) << entered;
    EXPECT_TRUE(bad.status().Contains(WindowClosed()));
  }
  // The state is unchanged byte for byte after both loops, and the code file is still there, so
  // neither success nor a wrong code writes.
  EXPECT_EQ(ReadAll(state_path_), before);
  EXPECT_TRUE(Exists(code_path_));
}

TEST_F(ResetStateTest, ConsumeClosesTheWindowAndKeepsTheOtherKeys) {
  State opened = OpenState();
  // The path is set explicitly so that the test can see it kept in the closed state and used for
  // the removal.
  opened.code_path = code_path_;
  WriteRaw(opened);
  core::Result<State> verified = VerifyCode(state_path_, kCode, env_.Now());
  ASSERT_TRUE(verified.ok());
  // Moves the clock so that the closing time differs from the verification time. The expiry was 14
  // minutes after the start and becomes 30 seconds after it.
  env_.Advance(std::chrono::seconds(30));

  ASSERT_TRUE(Consume(state_path_, env_.Now(), *verified).ok());
  core::Result<State> after = ReadState(state_path_);
  ASSERT_TRUE(after.ok()) << after.status().message();
  EXPECT_FALSE(after->active);
  EXPECT_EQ(after->code_hash, "");
  EXPECT_EQ(after->expires_at, env_.Now());
  EXPECT_EQ(after->reset_url, opened.reset_url);
  EXPECT_EQ(after->process_id, opened.process_id);
  // Equal only if the time survives formatting and parsing unchanged.
  EXPECT_EQ(after->started_at, opened.started_at);
  EXPECT_EQ(after->code_path, opened.code_path);
  EXPECT_FALSE(Exists(code_path_));
  // The fixture wrote this file without setting a mode, so 0600 shows that closing went through
  // WriteState.
  EXPECT_EQ(ModeOf(state_path_), 0600);
  EXPECT_FALSE(Exists(state_path_ + ".tmp"));

  // The same window cannot be consumed twice.
  EXPECT_TRUE(Consume(state_path_, env_.Now(), *verified).Contains(WindowClosed()));
}

TEST_F(ResetStateTest, ConsumeRefusesAWindowReplacedSinceVerification) {
  WriteRaw(OpenState());
  core::Result<State> verified = VerifyCode(state_path_, kCode, env_.Now());
  ASSERT_TRUE(verified.ok());
  // The new window has the same times and stays open, so the hash is the one thing that tells it
  // from the verified one.
  State reopened = OpenState();
  reopened.code_hash = HashCode("NEWCODE23456");
  WriteRaw(reopened);
  const std::string before = ReadAll(state_path_);

  EXPECT_TRUE(Consume(state_path_, env_.Now(), *verified).Contains(WindowClosed()));
  // The refusal must leave the newer window usable: its state is unchanged and its code file is
  // still present.
  EXPECT_EQ(ReadAll(state_path_), before);
  EXPECT_TRUE(Exists(code_path_));
}

TEST_F(ResetStateTest, WriteStateFormatAndModes) {
  // Neither data nor data/sub exists yet, so the writer has to create both levels.
  const std::string nested = dir_.Join("data/sub/kelpo-admin-reset.json");
  State s;
  s.active = true;
  s.reset_url = "https://h/reset";
  s.code_hash = "ab";
  s.process_id = 7;
  s.started_at = *core::ParseRFC3339("2026-01-01T00:00:00Z");
  // The half second checks that a fraction is written without trailing zeros, as .5.
  s.expires_at = *core::ParseRFC3339("2026-01-01T00:15:00.5Z");
  ASSERT_TRUE(WriteState(nested, s).ok());
  // Compared as exact text, which fixes key order, indentation and the final line feed. code_path
  // is missing from it because it was empty.
  EXPECT_EQ(ReadAll(nested),
            "{\n"
            "  \"active\": true,\n"
            "  \"reset_url\": \"https://h/reset\",\n"
            "  \"code_hash\": \"ab\",\n"
            "  \"process_id\": 7,\n"
            "  \"started_at\": \"2026-01-01T00:00:00Z\",\n"
            "  \"expires_at\": \"2026-01-01T00:15:00.5Z\"\n"
            "}\n");
  EXPECT_EQ(ModeOf(nested), 0600);
  EXPECT_EQ(ModeOf(dir_.Join("data/sub")), 0700);
  EXPECT_FALSE(Exists(nested + ".tmp"));

  // A stale, too-open temporary file and target are both replaced at 0600.
  WriteAll(nested + ".tmp", "stale");
  ASSERT_EQ(::chmod((nested + ".tmp").c_str(), 0644), 0);
  ASSERT_EQ(::chmod(nested.c_str(), 0644), 0);
  ASSERT_TRUE(WriteState(nested, s).ok());
  EXPECT_EQ(ModeOf(nested), 0600);
  EXPECT_FALSE(Exists(nested + ".tmp"));
}

TEST_F(ResetStateTest, WriteStateFailureMessages) {
  // A regular file stands where the parent directory should be, so creating the directory fails
  // whatever the user's permissions.
  WriteAll(dir_.Join("file"), "x");
  const core::Status no_dir = WriteState(dir_.Join("file/kelpo-admin-reset.json"), State{});
  EXPECT_EQ(no_dir.message().rfind("创建密码重置状态目录失败：", 0), 0u) << no_dir.message();

  // The target is a non-empty directory: the rename fails and the temporary file goes.
  const std::string blocked = dir_.Join("blocked");
  ASSERT_EQ(::mkdir(blocked.c_str(), 0700), 0);
  WriteAll(blocked + "/x", "x");
  const core::Status place = WriteState(blocked, State{});
  EXPECT_EQ(place.message().rfind("保存密码重置激活状态失败：", 0), 0u) << place.message();
  EXPECT_FALSE(Exists(blocked + ".tmp"));

  State bad_text;
  // The byte 0xff never occurs in valid UTF-8, so serialising fails before a file is created.
  bad_text.reset_url = std::string("\xff\xfe", 2);
  const core::Status encode = WriteState(dir_.Join("enc.json"), bad_text);
  EXPECT_EQ(encode.message().rfind("编码密码重置激活状态失败：", 0), 0u) << encode.message();
  EXPECT_FALSE(Exists(dir_.Join("enc.json")));
}

TEST_F(ResetStateTest, RemoveCodeFile) {
  State s;
  // With an empty code_path the default name beside the state file is tried, and nothing is there.
  EXPECT_TRUE(RemoveCodeFile(state_path_, s).ok()) << "a missing code file is fine";
  s.code_path = dir_.Join("elsewhere-code");
  WriteAll(s.code_path, "X");
  EXPECT_TRUE(RemoveCodeFile(state_path_, s).ok());
  EXPECT_FALSE(Exists(s.code_path));

  // A directory in its place cannot be removed with unlink.
  s.code_path = dir_.Join("dir-code");
  // unlink then fails with an error other than "no such file", which is the one that
  // RemoveCodeFile accepts.
  ASSERT_EQ(::mkdir(s.code_path.c_str(), 0700), 0);
  const core::Status failed = RemoveCodeFile(state_path_, s);
  EXPECT_EQ(failed.message().rfind("销毁一次性校验码文件失败：", 0), 0u) << failed.message();
}

}  // namespace
}  // namespace kelpo::admin
