/*
 * Checks the identifier's layout against a fake clock and random source, and the parent directory
 * rule over a table of paths.
 */
#include "backend/internal/deployment/plan.h"

#include <gtest/gtest.h>

#include "backend/internal/core/fake_env.h"

namespace kelpo::deployment {
namespace {

TEST(PlanTest, BackupIDIsUTCTimeWithNanosecondsAndRandomSuffix) {
  core::FakeEnv env;
  env.Set(core::TimePoint(std::chrono::seconds(1772600767)) + std::chrono::nanoseconds(89));  // 2026-03-04T05:06:07Z
  const auto id = NewBackupID(&env);
  ASSERT_TRUE(id.ok());
  // The fake source's first six bytes are 00 to 05, and 89 ns is padded to nine digits.
  EXPECT_EQ(*id, "20260304-050607.000000089-000102030405");
  EXPECT_EQ(id->size(), 38u);
  EXPECT_NE(*NewBackupID(&env), *id);  // fresh random part each time

  env.FailRandom(true);
  // Wrap puts the prefix directly before the cause's message.
  EXPECT_EQ(NewBackupID(&env).status().message(), "生成备份标识失败：读取安全随机数失败");
}

TEST(PlanTest, RemoteParentDir) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/etc/ssl/a/cert.pem", "/etc/ssl/a"},
      {"/key.pem", "."},  // the root's files get "." (created harmlessly)
      {"key.pem", "."},
      {"C:\\ssl\\key.pem", "C:\\ssl"},
  };
  for (const auto& c : cases) EXPECT_EQ(RemoteParentDir(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace kelpo::deployment
