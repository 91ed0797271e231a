/*
 * Runs the installation checks against complete temporary installations and compares verdicts,
 * report text and exit status with what is expected. Doctor() feeds RunDoctor's checks into
 * PrintDoctorReport, so a test can look at the structured results and at the printed lines. One
 * test shows that a healthy installation passes and stays unchanged on disk; the other seeds a
 * fresh installation per case, damages it in one way and looks for the matching line. Expiry cases
 * move the fixture's fake clock instead of issuing other certificates.
 */
#include "backend/internal/admin/doctor.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "backend/internal/admin/installation_fixture.h"
#include "backend/internal/core/unique_fd.h"

namespace kelpo::admin {
namespace {

using testing::Installation;
using testing::kCtx;

struct Outcome {
  int exit = -1;
  std::string report;
  std::vector<Check> checks;
};

Outcome Doctor(Installation& inst) {
  // The lookup answers nullopt for every name, so KELPO_* variables set where the tests run cannot
  // change the result. The warning threshold keeps its default of 30 days.
  DoctorOptions options{.config_path = inst.config_path, .lookup = [](const std::string&) { return std::nullopt; },
                        .env = &inst.env};
  Outcome o;
  o.checks = RunDoctor(options);
  std::ostringstream out;
  o.exit = PrintDoctorReport(o.checks, out);
  o.report = out.str();
  return o;
}

// Every file below `dir` with its bytes and mode.
std::string Snapshot(const std::string& dir) {
  std::string out;
  for (const std::string& rel : testsupport::ListTree(dir)) {
    struct stat st{};
    const std::string path = dir + "/" + rel;
    ::stat(path.c_str(), &st);
    out += rel + " " + std::to_string(st.st_mode) + "\n";
    // A name ending in a slash contributes its name and mode alone; anything else also adds its
    // bytes, so a changed mode or a changed byte alters the snapshot.
    if (!rel.ends_with("/")) out += testsupport::ReadAll(path) + "\n";
  }
  return out;
}

// The port stays taken for as long as the returned descriptor lives, so the caller has to keep it.
// EXPECT is used because ASSERT cannot return from a function with a value.
core::UniqueFd ListenOn(int port) {
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd.get(), 1), 0);
  return fd;
}

TEST(DoctorTest, HealthyInstallationPassesAndIsLeftUntouched) {
  Installation inst;
  // ASSERT inside Seed leaves Seed alone, so the wrapper is what stops the test after a failed
  // setup. The certificate ends 60 days from the fake now, well beyond the 30-day warning.
  ASSERT_NO_FATAL_FAILURE(inst.Seed(inst.env.Now() + std::chrono::hours(24 * 60)));
  const std::string before = Snapshot(inst.base.path());
  const Outcome o = Doctor(inst);
  EXPECT_EQ(o.exit, 0) << o.report;
  for (const Check& c : o.checks) EXPECT_EQ(c.verdict, Verdict::kOK) << c.name << "：" << c.detail;
  EXPECT_NE(o.report.find("[正常] 证书 www.example.com：证书还有 60 天过期"), std::string::npos) << o.report;
  EXPECT_NE(o.report.find("[正常] 数据库：可连接，已迁移到版本 "), std::string::npos) << o.report;
  EXPECT_EQ(Snapshot(inst.base.path()), before);
}

TEST(DoctorTest, EachBrokenInstallationNamesItsFault) {
  struct Case {
    const char* name;
    std::function<void(Installation&)> breakit;
    std::string line;  // expected at the start of one report line
    int exit;
  };
  // Expiry cases start from the same 60-day certificate: advancing 61 days puts it in the past, a
  // failure, while advancing 40 leaves 20 days, below the threshold of 30, a warning that keeps
  // exit status 0.
  const std::vector<Case> cases = {
      {"bad JSON", [](Installation& i) { testsupport::WriteAll(i.config_path, "{\"version\": 1,"); },
       "[失败] 配置文件：解析配置文件失败", 1},
      {"loose config directory", [](Installation& i) { ::chmod(i.cfg.paths.config.c_str(), 0755); },
       "[失败] 配置目录权限：权限过宽（0755，应为 0700）", 1},
      {"loose master key", [](Installation& i) { ::chmod(i.KeyPath().c_str(), 0644); },
       "[失败] 主密钥权限：权限过宽（0644，应为 0600）", 1},
      {"missing secret",
       [](Installation& i) {
         auto store = secretstore::Store::Open(i.cfg.paths.config);
         ASSERT_TRUE((*store)->Delete(kCtx, testing::kDNSRef).ok());
       },
       "[失败] DNS 凭据：cloudflare 的凭据不存在", 1},
      {"unreadable master key", [](Installation& i) { testsupport::WriteAll(i.KeyPath(), "not-a-key"); },
       "[失败] 敏感信息存储：配置主密钥格式无效", 1},
      {"secret sealed under another key",
       [](Installation& i) {
         std::string doc = testsupport::ReadAll(i.SecretsPath());
         // The searched text is 15 characters long, so adding 16 lands on the second character of
         // the ciphertext.
         const size_t at = doc.find("\"ciphertext\": \"") + 16;
         // Swapping to B when the character is already A guarantees that the document really
         // changes.
         doc[at] = doc[at] == 'A' ? 'B' : 'A';
         testsupport::WriteAll(i.SecretsPath(), doc);
       },
       "[失败] 敏感信息存储：secret://dns/cloudflare-main 无法解密", 1},
      {"schema behind the program",
       [](Installation& i) {
         auto db = database::Open(kCtx, i.cfg.database);
         ASSERT_TRUE(db.ok());
         // Deleting the newest migration record lowers the recorded version by one and leaves the
         // tables themselves alone.
         ASSERT_TRUE(db->DB()->Exec(kCtx, "DELETE FROM schema_migrations WHERE version = ?",
                                    {int64_t{database::kLatestSchemaVersion}}).ok());
         db->Close();
       },
       "[失败] 数据库：尚未迁移到最新版本（当前 " + std::to_string(database::kLatestSchemaVersion - 1) + "，最新 " +
           std::to_string(database::kLatestSchemaVersion) + "）",
       1},
      {"missing database", [](Installation& i) { ::unlink(i.cfg.database.dsn.c_str()); }, "[失败] 数据库：无法连接",
       1},
      {"expired certificate", [](Installation& i) { i.env.Advance(std::chrono::hours(24 * 61)); },
       "[失败] 证书 www.example.com：证书已过期", 1},
      {"certificate near expiry", [](Installation& i) { i.env.Advance(std::chrono::hours(24 * 40)); },
       "[警告] 证书 www.example.com：证书将在 20 天内过期", 0},
      {"port in use", nullptr, "[失败] 监听地址：127.0.0.1:", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation inst;
    ASSERT_NO_FATAL_FAILURE(inst.Seed(inst.env.Now() + std::chrono::hours(24 * 60)));
    // Declared outside the branch so that the listening socket is still open when Doctor() runs.
    core::UniqueFd held;
    // A null breakit marks the port case: the callback returns nothing, so it could not hand back
    // a descriptor to keep open.
    if (c.breakit) {
      c.breakit(inst);
    } else {
      held = ListenOn(static_cast<int>(inst.cfg.server.port));
    }
    const Outcome o = Doctor(inst);
    EXPECT_EQ(o.exit, c.exit) << o.report;
    // The line feed put before both strings ties the match to the start of a line, including the
    // first line of the report.
    EXPECT_NE(("\n" + o.report).find("\n" + c.line), std::string::npos) << o.report;
  }
}

}  // namespace
}  // namespace kelpo::admin
