/*
 * Runs Runtime::Open against real directories: a first start without a file, an environment
 * override, a base directory derived from the configuration path, and a malformed file. The
 * fixture gives each of these tests an emptied directory and removes the port variable first, so a
 * value from the caller's environment cannot change the defaults. The 503 handler is tested
 * without a fixture, since it needs no runtime.
 */
#include "backend/service/runtime.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "backend/internal/httpapi/test_util.h"

namespace kelpo::service {
namespace {

namespace fs = std::filesystem;
using httpapi::testing::Call;

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side apart; the removal below clears what
    // an earlier process with the same id left.
    base_ = fs::temp_directory_path() / ("kelpo-runtime-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_);
    ::unsetenv("KELPO_SERVER_PORT");
  }
  void TearDown() override { fs::remove_all(base_); }
  fs::path base_;
};

TEST_F(RuntimeTest, FirstStartUsesDefaultsAndWritesNoConfiguration) {
  // Blanks are trimmed to an empty path, which selects the default location below the base
  // directory.
  auto rt = Runtime::Open("  ", base_.string());
  ASSERT_TRUE(rt.ok()) << rt.status().message();
  EXPECT_EQ((*rt)->ConfigPath(), (base_ / "Kelpo" / "config" / "kelpo.json").string());
  EXPECT_FALSE((*rt)->App()->Config().setup_ready);
  EXPECT_FALSE(fs::exists(base_ / "Kelpo" / "config" / "kelpo.json"));
  EXPECT_TRUE(fs::is_directory(base_ / "Kelpo" / "logs"));
  httpapi::Response res = Call((*rt)->Handler(), "GET", "/api/v1/status");
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE((*rt)->Close().ok());
  EXPECT_TRUE((*rt)->Close().ok());  // the second close is harmless
}

TEST_F(RuntimeTest, EnvironmentOverridesApplyToDefaults) {
  ::setenv("KELPO_SERVER_PORT", "9443", 1);
  // The variable is removed right after this call, ahead of the ASSERT, which could leave the test
  // early and pass the value on.
  auto rt = Runtime::Open("", base_.string());
  ::unsetenv("KELPO_SERVER_PORT");
  ASSERT_TRUE(rt.ok()) << rt.status().message();
  EXPECT_EQ((*rt)->App()->Config().server.port, 9443);
}

TEST_F(RuntimeTest, BaseDirectoryFollowsTheConfigurationPath) {
  // An empty base directory becomes the configuration directory's parent.
  fs::path cfg_path = base_ / "X" / "config" / "kelpo.json";
  fs::create_directories(cfg_path.parent_path());
  config::Config cfg = config::Default((base_ / "X").string());
  cfg.server.port = 18080;
  ASSERT_TRUE(cfg.Save(cfg_path.string()).ok());
  auto rt = Runtime::Open(cfg_path.string(), "");
  ASSERT_TRUE(rt.ok()) << rt.status().message();
  EXPECT_EQ((*rt)->App()->Config().server.port, 18080);
}

TEST_F(RuntimeTest, BrokenConfigurationFailsWithoutCreatingDirectories) {
  fs::path cfg_path = base_ / "Kelpo" / "config" / "kelpo.json";
  fs::create_directories(cfg_path.parent_path());
  std::ofstream(cfg_path) << "{not json";
  auto rt = Runtime::Open(cfg_path.string(), base_.string());
  ASSERT_FALSE(rt.ok());
  // rfind with position 0 matches only at the start, so this checks a prefix.
  EXPECT_EQ(rt.status().message().rfind("解析配置文件失败：", 0), 0u) << rt.status().message();
  // Open returns on the parse error before composing the application, so the logs directory that
  // the first test finds must be absent here.
  EXPECT_FALSE(fs::exists(base_ / "Kelpo" / "logs"));
}

TEST(UnavailableHandler, Answers503) {
  httpapi::Response res = Call(UnavailableHandler(), "GET", "/api/v1/status");
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, "Kelpo 核心服务未初始化");
}

}  // namespace
}  // namespace kelpo::service
