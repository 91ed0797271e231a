/*
 * Exercises the loggers through their public calls: level filtering, the console and file pair
 * with its closing behaviour, a failed opening, and the in-memory logger. The fixture pins the
 * time zone and a fake clock, so encoded lines can be compared as exact text.
 */
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/internal/core/fake_env.h"
#include "backend/internal/logging/daily_logger.h"
#include "backend/internal/logging/json_logger.h"
#include "backend/internal/logging/memory_logger.h"
#include "backend/internal/logging/test_support.h"

namespace kelpo::logging {
namespace {

using testing::Local;
using testing::ReadFile;
using testing::TempDir;

// Parses each line as a JSON document; a malformed or blank line throws and fails the test, so
// counting the results also checks the encoding.
std::vector<nlohmann::ordered_json> Lines(const std::string& text) {
  std::vector<nlohmann::ordered_json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::ordered_json::parse(line));
  return out;
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The zone must be set first, because Local converts wall-clock fields using the current zone.
    testing::UseChinaStandardTime();
    env_.Set(Local(2026, 5, 1, 9, 30) + std::chrono::milliseconds(125));
  }
  core::FakeEnv env_;
};

TEST_F(LoggerTest, RecordsBelowMinimumLevelAreDropped) {
  std::ostringstream out;
  auto logger = NewStreamLogger(out, Level::kWarn, &env_);
  logger->Info("hidden");
  logger->Warn("shown", {{"domain", "a.example.com"}});
  logger->Error("failed", {ErrAttr(core::Status::Error("连接失败"))});
  const auto lines = Lines(out.str());
  ASSERT_EQ(lines.size(), 2u);
  // Comparing the dumped text checks key order as well as values, since ordered_json keeps keys in
  // the order they were parsed.
  EXPECT_EQ(lines[0].dump(), R"({"time":"2026-05-01T09:30:00.125+08:00","level":"WARN","msg":"shown","domain":"a.example.com"})");
  EXPECT_EQ(lines[1]["level"], "ERROR");
  EXPECT_EQ(lines[1]["error"], "连接失败");
}

TEST_F(LoggerTest, DailyLoggerWritesConsoleThenFileAndCloses) {
  TempDir dir;
  std::ostringstream console;
  auto logger = New(dir.path(), Level::kInfo, std::make_shared<StreamSink>(console), {.env = &env_});
  ASSERT_TRUE(logger.ok()) << logger.status().message();
  (*logger)->Info("启动完成", {{"port", 8080}});
  (*logger)->Warn("second");
  // Both sinks receive the same encoded string, so file and console must match byte for byte.
  EXPECT_EQ(ReadFile(dir.Path("kelpo.log")), console.str());
  ASSERT_EQ(Lines(console.str()).size(), 2u);

  EXPECT_TRUE((*logger)->Close().ok());
  // A second Close must also succeed, so shutdown paths may call it twice.
  EXPECT_TRUE((*logger)->Close().ok());
  (*logger)->Info("after close");
  // The record logged after closing brings the console to three lines while the file stays at two.
  EXPECT_EQ(Lines(console.str()).size(), 3u);
  EXPECT_EQ(Lines(ReadFile(dir.Path("kelpo.log"))).size(), 2u);
}

TEST_F(LoggerTest, DailyLoggerCreationFailurePassesWriterError) {
  TempDir dir;
  testing::WriteFile(dir.Path("kelpo.log.target"), "");
  // A symbolic link at the active log path makes the writer refuse to open, even though its target
  // is an ordinary empty file. New must hand that message on unchanged.
  std::filesystem::create_symlink(dir.Path("kelpo.log.target"), dir.Path("kelpo.log"));
  auto logger = New(dir.path(), Level::kInfo);
  ASSERT_FALSE(logger.ok());
  EXPECT_EQ(logger.status().message(), "活动日志路径必须是普通文件，不能使用符号链接");
}

TEST(MemoryLoggerTest, KeepsEntriesForAssertions) {
  MemoryLogger logger;
  Logger& as_logger = logger;
  as_logger.Info("a", {{"k", 1}});
  as_logger.Error("b", {{"error", "boom"}, {"k", 2}});
  ASSERT_EQ(logger.Entries().size(), 2u);
  EXPECT_TRUE(logger.Has(Level::kError, "b"));
  EXPECT_FALSE(logger.Has(Level::kWarn, "b"));
  // Find returns a copy of the entry, so the pointers that Attr gives below stay valid while b
  // lives, even if the logger is cleared.
  auto b = logger.Find("b");
  ASSERT_TRUE(b.has_value());
  ASSERT_NE(b->Attr("k"), nullptr);
  EXPECT_EQ(*b->Attr("k"), 2);
  EXPECT_EQ(b->Attr("missing"), nullptr);
  EXPECT_FALSE(logger.Find("c").has_value());
  logger.Clear();
  EXPECT_TRUE(logger.Entries().empty());
}

}  // namespace
}  // namespace kelpo::logging
