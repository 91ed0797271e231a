/*
 * Checks that wrapping joins the messages and keeps the inner error's kind, errno and wait within
 * reach, that wrapping OK stays OK, and that reading the value of a failed result ends the
 * process.
 */
#include "backend/internal/core/status.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace kelpo::core {
namespace {

TEST(Status, WrapBuildsMessageAndKeepsCauseInspectable) {
  Status root = Status::FromErrno("open /x", ENOENT);
  Status mid = Status::Wrap("读取配置文件失败：", root);
  Status top = Status::Wrap("启动失败：", mid);
  EXPECT_EQ(top.message(), "启动失败：读取配置文件失败：open /x: No such file or directory");
  EXPECT_TRUE(top.Has(ErrorKind::kFileNotExist));
  EXPECT_FALSE(top.Has(ErrorKind::kNotFound));
  EXPECT_TRUE(top.Contains(root));
  EXPECT_TRUE(top.Contains(mid));
  // Containment runs one way: the chain of `mid` holds only itself and `root`.
  EXPECT_FALSE(mid.Contains(top));
  EXPECT_EQ(top.cause().message(), mid.message());
  EXPECT_EQ(top.root().message(), root.message());
  // Neither wrapper has an errno, so the walk reaches the third node.
  EXPECT_EQ(top.SysErrno(), ENOENT);
}

TEST(Status, OkCasesAndSentinels) {
  EXPECT_TRUE(Status::Wrap("前缀：", Status()).ok());
  EXPECT_EQ(Status().message(), "");
  Status a = NotFoundError(), b = NotFoundError();
  EXPECT_TRUE(a.Has(ErrorKind::kNotFound));
  EXPECT_FALSE(a.Contains(b));  // distinct values of the same kind
  EXPECT_TRUE(Status::Wrap("x：", CanceledError()).Has(ErrorKind::kCanceled));
  Result<int> r = Status::Error("坏");
  EXPECT_FALSE(r.ok());
  Result<int> v = 5;
  EXPECT_EQ(*v, 5);
}

TEST(Status, ThrottledCarriesItsWaitThroughWrapping) {
  const Status throttled = Status::Throttled("ACME 服务器返回错误（HTTP 429）", std::chrono::seconds(90));
  const Status wrapped = Status::Wrap("申请证书失败：", throttled);
  EXPECT_TRUE(wrapped.Has(ErrorKind::kRateLimited));
  EXPECT_EQ(wrapped.RetryAfter(), std::chrono::milliseconds(90000));
  EXPECT_EQ(wrapped.message(), "申请证书失败：ACME 服务器返回错误（HTTP 429）");
  EXPECT_FALSE(Status::Error("x").RetryAfter().has_value());
  EXPECT_FALSE(Status::OK().RetryAfter().has_value());
}

TEST(StatusDeathTest, ReadingTheValueOfAFailedResultAborts) {
  const Result<int> failed = Status::Error("找不到记录");
  // EXPECT_DEATH runs the statement in a child process and matches its stderr, where
  // DieOnErrorValue prints the message.
  EXPECT_DEATH((void)failed.value(), "找不到记录");
  // A temporary cannot bind to the non-const operator*, so this goes through the const overload.
  EXPECT_DEATH((void)*Result<std::string>(Status::Error("坏了")), "坏了");
}

}  // namespace
}  // namespace kelpo::core
