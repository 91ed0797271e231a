// The firewall manager and the real process runner, driven against stand-in
// ufw, firewall-cmd and powershell.exe scripts. PATH holds only the stand-ins'
// directory while a test runs, so the host's own firewall tools are never found.
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/internal/core/text.h"
#include "backend/internal/firewall/manager.h"
#include "backend/internal/firewall/manager_for_os.h"
#include "backend/internal/firewall/runner.h"
#include "backend/internal/testsupport/testsupport.h"

namespace kelpo::firewall {
namespace {

using core::Context;
using testsupport::Exists;
using testsupport::ScopedEnv;
using testsupport::ReadAll;
using testsupport::WriteAll;
using ::testing::ElementsAreArray;
using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each stand-in appends "<name> [arg] [arg]..." to calls.log and the locale it
// saw to env.log, then answers call number n (counted across all stand-ins)
// from the files n.err, n.out and n.code; with n.hang it starts a long sleep
// and waits for it.
constexpr const char* kFakeTool = R"sh(#!/bin/sh
PATH=/usr/bin:/bin
state='@STATE@'
n=$(( $(cat "$state/count" 2>/dev/null || echo 0) + 1 ))
echo "$n" > "$state/count"
line='@NAME@'
for a in "$@"; do line="$line [$a]"; done
printf '%s\n' "$line" >> "$state/calls.log"
printf '%s|%s|%s\n' "$LC_ALL" "$LANG" "$KELPO_FIREWALL_PROBE" >> "$state/env.log"
if [ -f "$state/$n.err" ]; then cat "$state/$n.err" >&2; fi
if [ -f "$state/$n.out" ]; then cat "$state/$n.out"; fi
if [ -f "$state/$n.hang" ]; then
  sleep 300 &
  echo $! > "$state/sleep.pid"
  echo started > "$state/started"
  wait
fi
if [ -f "$state/$n.code" ]; then exit "$(cat "$state/$n.code")"; fi
exit 0
)sh";

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty, or the loop would not end.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Dropping empty lines also removes the piece after a log's final newline, which would otherwise
// look like one more call.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& line : core::Split(text, '\n')) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

class FakeTools {
 public:
  // The Chinese locale and the probe variable are there to be observed: the code under test has to
  // replace the first and pass on the second. PATH may name bin before it exists, because the
  // lookup comes later.
  FakeTools()
      : path_("PATH", dir_.Join("bin")),
        lc_all_("LC_ALL", "zh_CN.UTF-8"),
        lang_("LANG", "zh_CN.UTF-8"),
        probe_("KELPO_FIREWALL_PROBE", "inherited") {
    ::mkdir(dir_.Join("bin").c_str(), 0755);
  }

  // Returns the full path, which is also what a PATH lookup has to yield. The default script sets
  // its own PATH first, since the inherited one holds no cat or sleep.
  std::string Install(const std::string& name, const std::string& script = kFakeTool) {
    const std::string path = dir_.Join("bin/" + name);
    // Writes the directory and tool name into the script as literals, so it finds its files
    // whatever environment it is started with.
    WriteAll(path, Replace(Replace(script, "@STATE@", dir_.path()), "@NAME@", name));
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // Calls count from 1 across the installed tools, not per tool. With ufw asked first and
  // firewall-cmd second, the latter's answer is number 2. A call without an answer prints nothing
  // and exits with 0.
  void Answer(int call, const std::string& output, int exit_code, const std::string& stderr_text = "") {
    const std::string n = std::to_string(call);
    WriteAll(dir_.Join(n + ".out"), output);
    WriteAll(dir_.Join(n + ".code"), std::to_string(exit_code));
    // A missing file is how the script knows there is nothing for stderr.
    if (!stderr_text.empty()) WriteAll(dir_.Join(n + ".err"), stderr_text);
  }
  // Only the presence of the file counts, so it stays empty. The hanging call still prints its
  // output before it blocks.
  void Hang(int call) { WriteAll(dir_.Join(std::to_string(call) + ".hang"), ""); }

  // If no tool ran there is no log file, and tests rely on getting an empty list then.
  std::vector<std::string> Calls() const { return Lines(ReadAll(dir_.Join("calls.log"))); }
  std::vector<std::string> Environments() const { return Lines(ReadAll(dir_.Join("env.log"))); }
  std::string File(const std::string& name) const { return dir_.Join(name); }

 private:
  // Declared first because path_ takes its value from it. Destruction runs in reverse, so the
  // environment guards end before the directory does.
  testsupport::TempDir dir_;
  ScopedEnv path_;
  ScopedEnv lc_all_;
  ScopedEnv lang_;
  ScopedEnv probe_;
};

// A scripted call: what the stand-in must be called with, and its answer.
struct Step {
  std::string call;
  std::string output;
  int exit_code = 0;
  std::string stderr_text;
};

// Keeps the order of the steps, so a comparison with the log also checks the sequence of commands.
std::vector<std::string> CallsOf(const std::vector<Step>& steps) {
  std::vector<std::string> calls;
  for (const Step& s : steps) calls.push_back(s.call);
  return calls;
}

// Turns a table row into files on disk. Steps are answered by position, so a row must list the
// commands in the order the manager issues them, even when they go to different tools.
void Script(FakeTools& tools, const std::vector<std::string>& installed, const std::vector<Step>& steps) {
  for (const std::string& name : installed) tools.Install(name);
  for (size_t i = 0; i < steps.size(); ++i) {
    tools.Answer(static_cast<int>(i + 1), steps[i].output, steps[i].exit_code, steps[i].stderr_text);
  }
}

// Written in the log's format, each argument in brackets. The trailing space lets the script
// argument follow directly. It must stay above the constants built from it, as they are
// initialised in order of definition.
const std::string kPs = "powershell.exe [-NoProfile] [-NonInteractive] [-Command] ";
// One enabled profile is enough for 'enabled'. The script reports through its output, so a
// non-zero exit is left to mean that the check itself failed.
const std::string kProfilesCall =
    kPs +
    "[$ErrorActionPreference='Stop'; if ((Get-NetFirewallProfile | Where-Object { $_.Enabled }).Count -gt 0) "
    "{ Write-Output 'enabled' } else { Write-Output 'disabled' }]";
// Exit code 3 is reserved for a missing rule, which separates it from a real failure such as 1.
// SilentlyContinue is needed because the 'Stop' preference would otherwise turn a missing rule
// into an error. The rule name travels as an argument, not inside the script text.
const std::string kRuleCheckCall =
    kPs +
    "[$ErrorActionPreference='Stop'; $rule=Get-NetFirewallRule -DisplayName $args[0] -ErrorAction "
    "SilentlyContinue; if ($null -eq $rule) { exit 3 }; exit 0] [Kelpo Web TCP 8443]";
// Name and port are separate arguments after the script, hence the two extra bracketed parts in
// the expected call.
const std::string kCreateRuleCall =
    kPs +
    "[$ErrorActionPreference='Stop'; New-NetFirewallRule -DisplayName $args[0] -Direction Inbound -Action "
    "Allow -Enabled True -Profile Any -Protocol TCP -LocalPort ([int]$args[1]) | Out-Null] [Kelpo Web TCP 8443] "
    "[8443]";
// Removal goes by display name alone, so it has to be the same name the creating call used.
const std::string kRemoveRuleCall =
    kPs + "[$ErrorActionPreference='Stop'; Remove-NetFirewallRule -DisplayName $args[0]] [Kelpo Web TCP 8443]";

// Spelled out here instead of taken from the implementation, so that a change to the message is
// noticed.
const std::string kNoLinuxFirewall = "未检测到已启用的 UFW 或 firewalld，无需创建主服务端口入站规则";
// The port appears once for IPv4 and once for IPv6. Finding it must end the run without an allow
// command and report `created` as false.
const std::string kUfwStatusWithRule =
    "Status: active\n\nTo                         Action      From\n--                         ------      ----\n"
    "8443/tcp                   ALLOW       Anywhere                   # Kelpo Web TCP 8443\n"
    "8443/tcp (v6)              ALLOW       Anywhere (v6)              # Kelpo Web TCP 8443\n";
// Active in Chinese; 8443 is only allowed outbound and 18443 is another port.
const std::string kUfwStatusWithoutRule =
    "状态：   激活\n\n至                          动作          来自\n"
    "8443/tcp                   ALLOW OUT   Anywhere\n18443/tcp                  ALLOW       Anywhere\n";

// gtest case names from the table's descriptions.
template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  std::string name;
  // gtest accepts only letters, digits and underscores in these names, so "port 70000 runs
  // nothing" becomes port_70000_runs_nothing. Names must stay distinct after this replacement. The
  // cast is needed because isalnum is undefined for negative values, which a plain char can hold.
  for (const char ch : info.param.name) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
}

// The shared expectation for Linux rows that find no running firewall. The rule name is empty
// because no rule is involved.
const Result kNone{"none", "", 8443, false, kNoLinuxFirewall};
const std::string kRule = "Kelpo Web TCP 8443";

// One row of OpenCases: the system, the tools on PATH, the scripted conversation and either an
// error or a result.
struct OpenCase {
  std::string name;
  // Handed to the manager factory untouched; the rows "Windows" and "  Darwin " rely on it
  // ignoring case and outer blanks.
  std::string system;
  int port;
  std::vector<std::string> installed;
  std::vector<Step> steps;
  std::string error;  // expected error message; empty when a result is expected
  // Ignored when `error` is set, and the default lets such rows leave it out.
  Result want{};
};

// Rows run from argument checks through UFW and firewalld to Windows and other systems. Exit codes
// carry meaning: a firewalld port query ending in 1 means "not there" and leads to adding the
// port, while 11 is a failure. When the reload fails, the port is removed and a second reload
// attempted; that reload's failure is not reported, but a failed removal is appended to the first
// error.
const std::vector<OpenCase>& OpenCases() {
  // Built on first use and kept until the program ends, so the returned reference stays valid.
  static const std::vector<OpenCase> cases = {
      {"port zero runs nothing", "linux", 0, {"ufw", "firewall-cmd"}, {}, "防火墙端口无效：0"},
      {"port 70000 runs nothing", "windows", 70000, {"powershell.exe"}, {}, "防火墙端口无效：70000"},
      {"no tools at all", "linux", 8443, {}, {}, "", kNone},
      {"ufw inactive and no firewall-cmd", "linux", 8443, {"ufw"}, {{"ufw [status]", "Status: inactive\n"}}, "",
       kNone},
      {"ufw already allows the port",
       "linux",
       8443,
       {"ufw", "firewall-cmd"},
       {{"ufw [status]", kUfwStatusWithRule}},
       "",
       {"ufw", kRule, 8443, false, "UFW 已放行主服务 TCP 端口 8443"}},
      {"ufw creates the rule with its comment",
       "linux",
       8443,
       {"ufw"},
       {{"ufw [status]", kUfwStatusWithoutRule}, {"ufw [allow] [8443/tcp] [comment] [Kelpo Web TCP 8443]", "Rule added\n"}},
       "",
       {"ufw", kRule, 8443, true, "已通过 UFW 放行主服务 TCP 端口 8443"}},
      {"ufw status without privileges",
       "linux",
       8443,
       {"ufw", "firewall-cmd"},
       {{"ufw [status]", "", 1, "ERROR: You need to be root to run this script\n"}},
       "检查 UFW 状态失败：ERROR: You need to be root to run this script"},
      {"ufw status failing silently", "linux", 8443, {"ufw"}, {{"ufw [status]", "", 2}}, "检查 UFW 状态失败：退出码 2"},
      {"ufw allow refused",
       "linux",
       8443,
       {"ufw"},
       {{"ufw [status]", "Status: active\n"},
        {"ufw [allow] [8443/tcp] [comment] [Kelpo Web TCP 8443]", "ERROR: Could not update running firewall\n", 1}},
       "创建 UFW 入站规则失败：ERROR: Could not update running firewall"},
      {"firewalld not running",
       "linux",
       8443,
       {"firewall-cmd"},
       {{"firewall-cmd [--state]", "not running\n", 252}},
       "",
       kNone},
      {"firewalld state says not running with another exit",
       "linux",
       8443,
       {"ufw", "firewall-cmd"},
       {{"ufw [status]", "Status: inactive\n"}, {"firewall-cmd [--state]", "FirewallD is not running\n", 5}},
       "",
       kNone},
      {"firewalld state fails",
       "linux",
       8443,
       {"firewall-cmd"},
       {{"firewall-cmd [--state]", "Error: INVALID_ZONE\n", 2}},
       "检查 firewalld 状态失败：Error: INVALID_ZONE"},
      {"firewalld already allows the port",
       "linux",
       8443,
       {"firewall-cmd"},
       {{"firewall-cmd [--state]", "running\n"}, {"firewall-cmd [--permanent] [--query-port=8443/tcp]", "yes\n"}},
       "",
       {"firewalld", kRule, 8443, false, "firewalld 已放行主服务 TCP 端口 8443"}},
      {"firewalld query fails",
       "linux",
       8443,
       {"firewall-cmd"},
       {{"firewall-cmd [--state]", "running\n"}, {"firewall-cmd [--permanent] [--query-port=8443/tcp]", "", 11}},
       "检查 firewalld 规则失败：退出码 11"},
      {"firewalld adds and reloads",
       "linux",
       8443,
       {"firewall-cmd"},
       {{"firewall-cmd [--state]", "RUNNING\n"},
        {"firewall-cmd [--permanent] [--query-port=8443/tcp]", "no\n", 1},
        {"firewall-cmd [--permanent] [--add-port=8443/tcp]", "success\n"},
        {"firewall-cmd [--reload]", "success\n"}},
       "",
       {"firewalld", kRule, 8443, true, "已通过 firewalld 放行主服务 TCP 端口 8443"}},
      {"firewalld add refused",
       "linux",
       8443,
       {"firewall-cmd"},
       {{"firewall-cmd [--state]", "running\n"},
        {"firewall-cmd [--permanent] [--query-port=8443/tcp]", "no\n", 1},
        {"firewall-cmd [--permanent] [--add-port=8443/tcp]", "Error: ACCESS_DENIED\n", 13}},
       "创建 firewalld 永久规则失败：Error: ACCESS_DENIED"},
      {"firewalld reload fails and the port is removed again",
       "linux",
       8443,
       {"firewall-cmd"},
       {{"firewall-cmd [--state]", "running\n"},
        {"firewall-cmd [--permanent] [--query-port=8443/tcp]", "no\n", 1},
        {"firewall-cmd [--permanent] [--add-port=8443/tcp]", "success\n"},
        {"firewall-cmd [--reload]", "Error: COMMAND_FAILED\n", 1},
        {"firewall-cmd [--permanent] [--remove-port=8443/tcp]", "success\n"},
        {"firewall-cmd [--reload]", "Error: COMMAND_FAILED\n", 1}},
       "重新加载 firewalld失败：Error: COMMAND_FAILED"},
      {"firewalld reload and its undo fail",
       "linux",
       8443,
       {"firewall-cmd"},
       {{"firewall-cmd [--state]", "running\n"},
        {"firewall-cmd [--permanent] [--query-port=8443/tcp]", "no\n", 1},
        {"firewall-cmd [--permanent] [--add-port=8443/tcp]", "success\n"},
        {"firewall-cmd [--reload]", "", 1},
        {"firewall-cmd [--permanent] [--remove-port=8443/tcp]", "", 1}},
       "重新加载 firewalld失败：退出码 1；回滚 firewalld 永久规则失败：退出码 1"},
      {"windows with every profile disabled",
       "windows",
       8443,
       {"powershell.exe"},
       {{kProfilesCall, "disabled\r\n"}},
       "",
       {"none", "", 8443, false, "Windows 防火墙当前未启用，无需创建主服务端口入站规则"}},
      {"windows profile check fails",
       "windows",
       8443,
       {"powershell.exe"},
       {{kProfilesCall, "", 1, "Get-NetFirewallProfile : Access is denied.\r\n"}},
       "检查 Windows 防火墙状态失败：Get-NetFirewallProfile : Access is denied."},
      {"windows rule already there",
       "windows",
       8443,
       {"powershell.exe"},
       {{kProfilesCall, "Enabled\r\n"}, {kRuleCheckCall, ""}},
       "",
       {"windows", kRule, 8443, false, "Windows 防火墙规则已存在：Kelpo Web TCP 8443"}},
      {"windows creates the rule",
       "Windows",
       8443,
       {"powershell.exe"},
       {{kProfilesCall, "enabled\r\n"}, {kRuleCheckCall, "", 3}, {kCreateRuleCall, ""}},
       "",
       {"windows", kRule, 8443, true, "已创建 Windows 防火墙规则：Kelpo Web TCP 8443"}},
      {"windows rule check fails",
       "windows",
       8443,
       {"powershell.exe"},
       {{kProfilesCall, "enabled\r\n"}, {kRuleCheckCall, "", 1}},
       "检查 Windows 防火墙规则失败：退出码 1"},
      {"windows rule creation fails",
       "windows",
       8443,
       {"powershell.exe"},
       {{kProfilesCall, "enabled\r\n"}, {kRuleCheckCall, "", 3}, {kCreateRuleCall, "Access is denied.\r\n", 1}},
       "创建 Windows 防火墙入站规则失败：Access is denied."},
      {"windows without powershell",
       "windows",
       8443,
       {"ufw"},
       {},
       "未找到 Windows PowerShell，无法配置本机防火墙：PATH 中未找到可执行文件 powershell.exe"},
      {"another system",
       "  Darwin ",
       8443,
       {"ufw", "firewall-cmd", "powershell.exe"},
       {},
       "",
       {"none", "", 8443, false, "当前操作系统 darwin 不在自动防火墙配置范围内，已跳过本机规则创建"}},
  };
  return cases;
}

// gtest finds this overload through the argument's type and shows the row's description in place
// of a byte dump.
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class OpenTCPTest : public ::testing::TestWithParam<OpenCase> {};

// Replays one row against the manager for its system, then compares both the outcome and the
// commands that led to it.
TEST_P(OpenTCPTest, RunsTheScriptedCommandsAndReports) {
  const OpenCase& c = GetParam();
  FakeTools tools;
  // Has to precede OpenTCP, because the tools are looked up and answered from disk while it runs.
  Script(tools, c.installed, c.steps);

  core::Result<Result> got = NewManagerForOS(c.system)->OpenTCP(Context::Background(), c.port);

  // An empty error text marks a row that expects a result. Fields are compared one at a time so
  // that a failure points at the one that differs.
  if (c.error.empty()) {
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(got->backend, c.want.backend);
    EXPECT_EQ(got->rule_name, c.want.rule_name);
    EXPECT_EQ(got->port, c.want.port);
    EXPECT_EQ(got->created, c.want.created);
    EXPECT_EQ(got->message, c.want.message);
  } else {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().message(), c.error);
  }
  // Checked for failing rows too, which proves that nothing ran after the failing step beyond the
  // scripted undo. Rows without steps demand an empty log.
  EXPECT_THAT(tools.Calls(), ElementsAreArray(CallsOf(c.steps)));
  // Every tool ran in the C locale with the rest of the environment inherited.
  EXPECT_THAT(tools.Environments(), Each(std::string("C|C|inherited")));
}

// Creates one test per row, named through CaseName, so a single case can be selected by its
// description.
INSTANTIATE_TEST_SUITE_P(Cases, OpenTCPTest, ::testing::ValuesIn(OpenCases()),
                         CaseName<OpenCase>);

// One row of RollbackCases: a result as OpenTCP might have returned it, and the commands that
// undoing it should take.
struct RollbackCase {
  std::string name;
  // Filled in by hand so that the undo is tested without opening a port first. `created` is
  // decisive: when false, no command may run.
  Result result;
  std::vector<std::string> installed;
  std::vector<Step> steps;
  std::string error;  // empty: success expected
};

// The early rows pin what is settled before any tool starts: nothing created, an unknown backend,
// a port out of range. Removal is attempted directly, without asking for the current state first.
// If firewalld refuses the removal, no reload follows.
const std::vector<RollbackCase>& RollbackCases() {
  static const std::vector<RollbackCase> cases = {
      {"a rule that existed before stays", {"ufw", kRule, 8443, false, ""}, {"ufw"}, {}, ""},
      {"nothing done means nothing to undo", {"none", "", 8443, false, ""}, {"ufw"}, {}, ""},
      {"unknown backend", {"iptables", kRule, 8443, true, ""}, {"ufw"}, {}, "无法回滚未知防火墙后端：iptables"},
      {"invalid port", {"ufw", kRule, 0, true, ""}, {"ufw"}, {}, "防火墙端口无效：0"},
      {"ufw rule deleted", {"ufw", kRule, 8443, true, ""}, {"ufw"}, {{"ufw [--force] [delete] [allow] [8443/tcp]", "Rule deleted\n"}}, ""},
      {"ufw delete fails",
       {"ufw", kRule, 8443, true, ""},
       {"ufw"},
       {{"ufw [--force] [delete] [allow] [8443/tcp]", "", 1, "ERROR: Could not delete non-existent rule\n"}},
       "回滚 UFW 入站规则失败：ERROR: Could not delete non-existent rule"},
      {"ufw missing",
       {"ufw", kRule, 8443, true, ""},
       {"firewall-cmd"},
       {},
       "未找到 UFW，无法回滚防火墙规则：PATH 中未找到可执行文件 ufw"},
      {"firewalld port removed and reloaded",
       {"firewalld", kRule, 8443, true, ""},
       {"firewall-cmd"},
       {{"firewall-cmd [--permanent] [--remove-port=8443/tcp]", "success\n"}, {"firewall-cmd [--reload]", "success\n"}},
       ""},
      {"firewalld removal fails",
       {"firewalld", kRule, 8443, true, ""},
       {"firewall-cmd"},
       {{"firewall-cmd [--permanent] [--remove-port=8443/tcp]", "Error: NOT_ENABLED\n", 1}},
       "回滚 firewalld 永久规则失败：Error: NOT_ENABLED"},
      {"firewalld reload fails",
       {"firewalld", kRule, 8443, true, ""},
       {"firewall-cmd"},
       {{"firewall-cmd [--permanent] [--remove-port=8443/tcp]", "success\n"}, {"firewall-cmd [--reload]", "", 1}},
       "重新加载 firewalld失败：退出码 1"},
      {"firewalld missing",
       {"firewalld", kRule, 8443, true, ""},
       {"ufw"},
       {},
       "未找到 firewalld，无法回滚防火墙规则：PATH 中未找到可执行文件 firewall-cmd"},
      {"windows rule removed", {"windows", kRule, 8443, true, ""}, {"powershell.exe"}, {{kRemoveRuleCall, ""}}, ""},
      {"windows removal fails",
       {"windows", kRule, 8443, true, ""},
       {"powershell.exe"},
       {{kRemoveRuleCall, "No MSFT_NetFirewallRule objects found\r\n", 1}},
       "回滚 Windows 防火墙规则失败：No MSFT_NetFirewallRule objects found"},
      {"windows without powershell",
       {"windows", kRule, 8443, true, ""},
       {},
       {},
       "未找到 Windows PowerShell，无法回滚防火墙规则：PATH 中未找到可执行文件 powershell.exe"},
  };
  return cases;
}

// Same purpose as the overload for OpenCase: a failing row is shown by its description.
void PrintTo(const RollbackCase& c, std::ostream* os) { *os << c.name; }

class RollbackTest : public ::testing::TestWithParam<RollbackCase> {};

// The rows for firewalld and Windows check that the undo follows the recorded backend, so a stored
// result is enough to reverse a change.
TEST_P(RollbackTest, UndoesOnlyWhatWasCreated) {
  const RollbackCase& c = GetParam();
  FakeTools tools;
  Script(tools, c.installed, c.steps);

  // The result's backend decides, whatever system the manager was made for.
  const core::Status got = NewManagerForOS("linux")->Rollback(Context::Background(), c.result);

  // Success needs an explicit ok() check, while a failure is compared by its complete text.
  if (c.error.empty()) {
    EXPECT_TRUE(got.ok()) << got.message();
  } else {
    EXPECT_EQ(got.message(), c.error);
  }
  // Also catches an undo that runs extra commands or skips the reload after a firewalld removal.
  EXPECT_THAT(tools.Calls(), ElementsAreArray(CallsOf(c.steps)));
}

INSTANTIATE_TEST_SUITE_P(Cases, RollbackTest, ::testing::ValuesIn(RollbackCases()),
                         CaseName<RollbackCase>);

// Comparing parsed values makes the order of keys irrelevant. The key has to be absent when the
// name is empty, not present as "".
TEST(ResultJson, LeavesOutAnEmptyRuleName) {
  EXPECT_EQ(nlohmann::json(Result{"none", "", 8443, false, "m"}),
            nlohmann::json::parse(R"({"backend":"none","port":8443,"created":false,"message":"m"})"));
  EXPECT_EQ(nlohmann::json(Result{"ufw", kRule, 8443, true, "m"}),
            nlohmann::json::parse(
                R"({"backend":"ufw","rule_name":"Kelpo Web TCP 8443","port":8443,"created":true,"message":"m"})"));
}

// A program that ran and exited with 7 is a successful Run: the code is passed on in the result
// and judging it is left to the caller.
TEST(ProcessRunner, CapturesStdoutAndStderrAndPassesTheExitCode) {
  FakeTools tools;
  tools.Install("ufw");
  tools.Answer(1, "to stdout\n", 7, "to stderr\n");
  const auto runner = NewProcessRunner();

  // The arguments contain a space, a dollar sign and a semicolon, each of which a shell would
  // treat specially.
  core::Result<CommandResult> got = runner->Run(Context::Background(), "ufw", {"status", "a b", "$HOME;x"});

  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(got->exit_code, 7);
  // Both streams share one output string. Their relative order is not checked, only that each text
  // arrived whole.
  EXPECT_THAT(got->output, HasSubstr("to stdout\n"));
  EXPECT_THAT(got->output, HasSubstr("to stderr\n"));
  // Arguments reach the program unchanged: no shell splits or expands them.
  EXPECT_THAT(tools.Calls(), ElementsAreArray({"ufw [status] [a b] [$HOME;x]"}));
}

// Each rejected name fails for a different reason: no execute permission, a directory instead of a
// file, or no such entry.
TEST(ProcessRunner, LookPathFindsOnlyExecutableFiles) {
  FakeTools tools;
  const std::string ufw = tools.Install("ufw");
  // The file sits in the right directory and loses its execute bit next, so permission is the only
  // thing that can rule it out.
  const std::string plain = tools.Install("firewall-cmd");
  ::chmod(plain.c_str(), 0644);
  ::mkdir(tools.File("bin/powershell.exe").c_str(), 0755);
  const auto runner = NewProcessRunner();

  core::Result<std::string> found = runner->LookPath("ufw");
  ASSERT_TRUE(found.ok()) << found.status().message();
  EXPECT_EQ(*found, ufw);
  // The last entry is a full path, showing that a name with a slash skips the search but not the
  // test for being executable.
  for (const std::string& name : std::vector<std::string>{"firewall-cmd", "powershell.exe", "missing", plain}) {
    core::Result<std::string> missing = runner->LookPath(name);
    ASSERT_FALSE(missing.ok()) << name;
    EXPECT_TRUE(missing.status().Has(core::ErrorKind::kNotFound)) << name;
  }
  // A name with a slash is taken as it is, without searching PATH.
  core::Result<std::string> direct = runner->LookPath(ufw);
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(*direct, ufw);
}

// Goes through the manager, not the runner alone, to check how a start failure is worded and
// whether its cause survives the added context.
TEST(ProcessRunner, ProgramThatCannotStartIsAnErrorWithExitCodeMinusOne) {
  FakeTools tools;
  // The file exists and is executable, so the lookup succeeds. Starting it then fails because its
  // interpreter is missing, which the system reports as ENOENT.
  tools.Install("ufw", "#!/nonexistent/interpreter\n");

  core::Result<Result> got = NewManagerForOS("linux")->OpenTCP(Context::Background(), 8443);

  ASSERT_FALSE(got.ok());
  // Only the beginning is compared, since the system's own error text follows the colon.
  EXPECT_THAT(got.status().message(), StartsWith("检查 UFW 状态失败，无法执行 " + tools.File("bin/ufw") + "："));
  // The errno must still be readable after the manager has put its own message in front.
  EXPECT_EQ(got.status().SysErrno(), ENOENT);
}

TEST(ProcessRunner, EndedContextStartsNothing) {
  FakeTools tools;
  tools.Install("ufw");
  // The deadline is a second in the past, so the context has ended before Run is entered and no
  // timing is involved.
  auto [ctx, cancel] = Context::WithDeadline(Context::Background(), Context::Clock::now() - std::chrono::seconds(1));

  core::Result<CommandResult> got = NewProcessRunner()->Run(ctx, "ufw", {"status"});

  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.status().Has(core::ErrorKind::kDeadlineExceeded));
  EXPECT_TRUE(tools.Calls().empty());
  cancel();
}

// Killing only the direct child would leave its own child behind, so this follows the process ID
// of the sleep the script started.
TEST(ProcessRunner, CancellingKillsTheToolAndWhatItStarted) {
  FakeTools tools;
  tools.Install("ufw");
  // The script writes sleep.pid before the file "started", so whoever sees the latter can rely on
  // the former.
  tools.Hang(1);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancels once the tool is running (bounded, in case it never starts).
  std::thread canceller([&, cancel = cancel] {
    // Waits at most 2000 rounds of 5 ms, about ten seconds, and then cancels regardless, so that
    // Run returns and the test cannot block for good.
    for (int i = 0; i < 2000 && !Exists(tools.File("started")); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancel();
  });

  // Blocks this thread until the tool ends, which is why the cancelling happens on another one.
  core::Result<CommandResult> got = NewProcessRunner()->Run(ctx, "ufw", {"status"});
  // Must come before the assertions: a failing ASSERT returns at once, and destroying a thread
  // that was not joined terminates the program.
  canceller.join();

  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.status().Has(core::ErrorKind::kCanceled)) << got.status().message();
  // Rules out that the cancel came from the wait running out before the tool was up.
  ASSERT_TRUE(Exists(tools.File("started")));
  // The sleep the tool started was in its process group and died with it.
  const std::string sleeper_text = core::TrimSpace(ReadAll(tools.File("sleep.pid")));
  ASSERT_FALSE(sleeper_text.empty());
  const pid_t sleeper = static_cast<pid_t>(std::stol(sleeper_text));
  bool ended = false;
  // A killed process may take a moment to disappear, so its end is polled for up to about five
  // seconds. That is far below the 300 seconds of the sleep, so ending by itself cannot pass for
  // being killed.
  for (int i = 0; i < 1000 && !(ended = testsupport::ProcessEnded(sleeper)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(ended) << "pid " << sleeper;
}

// After the permanent port has been added, a cancel during the reload must not leave it behind.
// The undo cannot run under the cancelled context, because an ended context starts nothing.
TEST(ProcessRunner, CancelledFirewalldReloadStillTakesThePortBack) {
  FakeTools tools;
  tools.Install("firewall-cmd");
  // The tool is already installed, so the list of names is empty and only the answers for calls 1
  // to 3 are written.
  Script(tools, {}, {{"firewall-cmd [--state]", "running\n"},
                     {"firewall-cmd [--permanent] [--query-port=8443/tcp]", "no\n", 1},
                     {"firewall-cmd [--permanent] [--add-port=8443/tcp]", "success\n"}});
  // Call 4 is the reload, so the cancel arrives once the port has been added but not yet applied.
  tools.Hang(4);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Waits for the hanging reload to report itself before cancelling, since an earlier cancel would
  // stop the run before there was anything to undo.
  std::thread canceller([&, cancel = cancel] {
    for (int i = 0; i < 2000 && !Exists(tools.File("started")); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancel();
  });

  core::Result<Result> got = NewManagerForOS("linux")->OpenTCP(ctx, 8443);
  canceller.join();

  ASSERT_FALSE(got.ok());
  // A killed reload has no exit code to report, so the message takes the form used for a command
  // that could not be carried out.
  EXPECT_THAT(got.status().message(), StartsWith("重新加载 firewalld失败，无法执行 "));
  EXPECT_THAT(tools.Calls(), ElementsAreArray({"firewall-cmd [--state]",
                                               "firewall-cmd [--permanent] [--query-port=8443/tcp]",
                                               "firewall-cmd [--permanent] [--add-port=8443/tcp]",
                                               "firewall-cmd [--reload]",
                                               "firewall-cmd [--permanent] [--remove-port=8443/tcp]",
                                               "firewall-cmd [--reload]"}));
}

// Ties this suite to Linux hosts, and the lower-case spelling matches the system name the tests
// above pass to NewManagerForOS.
TEST(CurrentSystem, NamesThisSystemInLowerCase) { EXPECT_EQ(CurrentSystem(), "linux"); }

}  // namespace
}  // namespace kelpo::firewall
