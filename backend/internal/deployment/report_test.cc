/*
 * Checks the overall status for empty, all-good, all-bad and mixed result lists, and the JSON of
 * the mixed one.
 */
#include "backend/internal/deployment/report.h"

#include <gtest/gtest.h>

namespace kelpo::deployment {
namespace {

TEST(Report, SummarizeStatusAndJSON) {
  EXPECT_EQ(Summarize({}).status, "success");
  Result ok{"s1", "web-1", "success", "证书部署成功", "20260101"};
  Result bad{"s2", "web-2", "failed", "上传失败", ""};
  EXPECT_EQ(Summarize({ok}).status, "success");
  EXPECT_EQ(Summarize({bad}).status, "failed");
  Report mixed = Summarize({ok, bad});
  EXPECT_EQ(mixed.status, "partial");
  EXPECT_EQ(mixed.total, 2);
  EXPECT_EQ(mixed.success, 1);
  EXPECT_EQ(mixed.failed, 1);
  // The conversion finds the namespace's to_json for Report, which in turn converts each Result.
  nlohmann::json j = mixed;
  EXPECT_EQ(j["results"][0]["backup_id"], "20260101");
  EXPECT_FALSE(j["results"][1].contains("backup_id"));
}

}  // namespace
}  // namespace kelpo::deployment
