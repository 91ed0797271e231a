/*
 * Gives the stages and report of the online DNS credential test their JSON form and builds each
 * stage from a fixed name, status and text. Converting a report also converts its stage list, and
 * nlohmann finds the stage overload by argument-dependent lookup, so both to_json functions must
 * stay in the namespace of their types.
 */
#include "backend/internal/setup/dns_report.h"

namespace kelpo::setup {

void to_json(nlohmann::json& j, const DNSVerificationStage& s) {
  j = nlohmann::json{{"name", s.name}, {"status", s.status}, {"message", s.message}};
}

void to_json(nlohmann::json& j, const DNSVerificationReport& r) {
  j = nlohmann::json{{"record_name", r.record_name}, {"stages", r.stages}};
}

namespace stages {
namespace {
constexpr char kCreate[] = "创建记录";
constexpr char kQuery[] = "查询记录";
constexpr char kCleanup[] = "清理记录";
constexpr char kCompleted[] = "completed";
constexpr char kFailed[] = "failed";
}  // namespace

DNSVerificationStage CreateCompleted() { return {kCreate, kCompleted, "已调用 DNS API 创建临时 TXT 记录。"}; }
DNSVerificationStage CreateFailed() { return {kCreate, kFailed, "调用 DNS API 创建临时 TXT 记录失败。"}; }
DNSVerificationStage QueryCompleted() { return {kQuery, kCompleted, "公网 DNS 查询已确认 TXT 记录生效。"}; }
DNSVerificationStage QueryFailed() { return {kQuery, kFailed, "公网 DNS 查询未确认 TXT 记录已生效。"}; }
DNSVerificationStage CleanupCompleted() { return {kCleanup, kCompleted, "已调用 DNS API 清理临时 TXT 记录。"}; }
DNSVerificationStage CleanupCompletedAfterMiss() {
  return {kCleanup, kCompleted, "已清理未通过查询确认的临时 TXT 记录。"};
}
// The text says the record was confirmed, so it is wrong after a failed query.
DNSVerificationStage CleanupFailed() { return {kCleanup, kFailed, "测试记录已创建并确认生效，但自动清理失败。"}; }
DNSVerificationStage CleanupFailedAfterMiss() { return {kCleanup, kFailed, "测试记录清理失败，请检查 DNS API 权限。"}; }
// The delete request itself succeeded here; only the public lookup still returns the record, hence
// neither completed nor failed.
DNSVerificationStage CleanupStillVisible() {
  return {kCleanup, "warning", "清理请求已成功，但公网 DNS 仍能查询到旧记录，可能正在等待缓存刷新。"};
}

}  // namespace stages
}  // namespace kelpo::setup
