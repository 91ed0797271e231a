/*
 * Checks the command line parser and its texts directly, without starting the program. Two tables
 * feed ParseCommandLine: one of accepted lines with the exact Command expected, one of mistakes
 * with the part of the message that names them. The last test looks for key phrases in the help
 * and version texts.
 */
#include "desktop/command_line.h"

#include <gtest/gtest.h>

namespace kelpo::desktop {
namespace {

using Args = std::vector<std::string>;

TEST(CommandLineTest, EveryCommandAndFlagParses) {
  struct Case {
    Args args;
    Command want;
  };
  // Fields left out of an expected Command keep their defaults, and the comparison covers all four
  // fields. A stray value therefore fails too, such as a file set for "serve". Both spellings of
  // --listen are here, and "help version" must come out as the topic "--version".
  const std::vector<Case> cases = {
      {{}, {.kind = CommandKind::kWindow}},
      {{"serve"}, {.kind = CommandKind::kServe}},
      {{"serve", "--listen", "127.0.0.1:9000"}, {.kind = CommandKind::kServe, .listen = "127.0.0.1:9000"}},
      {{"serve", "--listen=[::1]:9000"}, {.kind = CommandKind::kServe, .listen = "[::1]:9000"}},
      {{"admin", "reset-password"}, {.kind = CommandKind::kResetPassword}},
      {{"admin", "backup", "/tmp/a.bak"}, {.kind = CommandKind::kBackup, .file = "/tmp/a.bak"}},
      {{"admin", "restore", "a.bak"}, {.kind = CommandKind::kRestore, .file = "a.bak"}},
      {{"doctor"}, {.kind = CommandKind::kDoctor}},
      {{"--version"}, {.kind = CommandKind::kVersion}},
      {{"--help"}, {.kind = CommandKind::kHelp}},
      {{"-h"}, {.kind = CommandKind::kHelp}},
      {{"help"}, {.kind = CommandKind::kHelp}},
      {{"help", "serve"}, {.kind = CommandKind::kHelp, .topic = "serve"}},
      {{"help", "admin"}, {.kind = CommandKind::kHelp, .topic = "admin"}},
      {{"help", "admin", "backup"}, {.kind = CommandKind::kHelp, .topic = "admin backup"}},
      {{"help", "version"}, {.kind = CommandKind::kHelp, .topic = "--version"}},
      {{"serve", "--help"}, {.kind = CommandKind::kHelp, .topic = "serve"}},
      {{"admin"}, {.kind = CommandKind::kHelp, .topic = "admin"}},
      {{"admin", "restore", "--help"}, {.kind = CommandKind::kHelp, .topic = "admin restore"}},
      {{"doctor", "-h"}, {.kind = CommandKind::kHelp, .topic = "doctor"}},
  };
  for (const Case& c : cases) {
    auto got = ParseCommandLine(c.args);
    // Stops before the result is dereferenced below, since a failed parse holds no Command.
    ASSERT_TRUE(got.ok()) << ::testing::PrintToString(c.args) << ": " << got.status().message();
    EXPECT_EQ(*got, c.want) << ::testing::PrintToString(c.args);
  }
}

TEST(CommandLineTest, MistakesGiveOneLineWithTheHelpHint) {
  struct Case {
    Args args;
    std::string names;  // the part of the line that names the mistake
  };
  const std::vector<Case> cases = {
      {{"frobnicate"}, "未知命令“frobnicate”"},
      {{"--frob"}, "未知选项“--frob”"},
      {{"--listen", "127.0.0.1:1"}, "未知选项“--listen”"},
      {{"serve", "--listen"}, "选项“--listen”需要 HOST:PORT"},
      {{"serve", "--listen="}, "选项“--listen”需要 HOST:PORT"},
      {{"serve", "--port", "1"}, "未知选项“--port”"},
      {{"serve", "extra"}, "命令“serve”不接受参数“extra”"},
      {{"admin", "drop"}, "未知命令“admin drop”"},
      {{"admin", "backup"}, "命令“admin backup”需要且只需要一个文件参数"},
      {{"admin", "restore", "a", "b"}, "命令“admin restore”需要且只需要一个文件参数"},
      {{"admin", "backup", "--force", "a"}, "未知选项“--force”"},
      {{"admin", "reset-password", "now"}, "命令“admin reset-password”不接受参数"},
      {{"doctor", "--fix"}, "未知选项“--fix”"},
      {{"--version", "x"}, "命令“--version”不接受参数“x”"},
      {{"help", "nothing"}, "没有命令“nothing”的说明"},
  };
  for (const Case& c : cases) {
    auto got = ParseCommandLine(c.args);
    ASSERT_FALSE(got.ok()) << ::testing::PrintToString(c.args);
    const std::string line = got.status().message();
    // The whole line is compared, so the prefix, the punctuation and the closing hint are fixed
    // along with the named mistake. Rewording any of them in command_line.cc means changing this
    // string as well.
    EXPECT_EQ(line, "kelpo：" + c.names + "。运行“kelpo --help”查看用法") << ::testing::PrintToString(c.args);
    EXPECT_EQ(line.find('\n'), std::string::npos);
  }
}

TEST(CommandLineTest, HelpNamesEveryCommandAndEachCommandExplainsItsFlags) {
  const std::string all = HelpText();
  // The usage strings must match the table in command_line.cc letter for letter. The last entry is
  // not a command: it checks that the overview also ends with the environment variables.
  for (const char* usage : {"kelpo serve [--listen HOST:PORT]", "kelpo admin reset-password", "kelpo admin backup <文件>",
                            "kelpo admin restore <文件>", "kelpo doctor", "kelpo help [命令]", "kelpo --version",
                            "KELPO_BACKUP_PASSPHRASE"}) {
    EXPECT_NE(all.find(usage), std::string::npos) << usage;
  }
  EXPECT_NE(HelpText("serve").find("--listen HOST:PORT  监听地址"), std::string::npos);
  EXPECT_NE(HelpText("admin backup").find("KELPO_BACKUP_PASSPHRASE"), std::string::npos);
  EXPECT_NE(HelpText("admin").find("kelpo admin restore <文件>"), std::string::npos);
  // The admin page lists only its subcommands, so a top-level command must not appear in it.
  EXPECT_EQ(HelpText("admin").find("kelpo doctor"), std::string::npos);
  EXPECT_NE(HelpText("doctor").find("不修改任何内容"), std::string::npos);
  // Holds only while the major version is 0; a release 1.0 needs a new prefix here and in the test
  // of the built program.
  EXPECT_TRUE(VersionText().starts_with("kelpo 0.")) << VersionText();
  // Expects the build date to begin with the century, as in a year written with four digits.
  EXPECT_NE(VersionText().find("构建于 20"), std::string::npos) << VersionText();
}

}  // namespace
}  // namespace kelpo::desktop
