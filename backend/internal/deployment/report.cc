/*
 * Turns per-server results into one report with counts and an overall status, and writes both
 * types as JSON.
 */
#include "backend/internal/deployment/report.h"

namespace kelpo::deployment {

Report Summarize(std::vector<Result> results) {
  Report report;
  report.total = static_cast<int>(results.size());
  for (const auto& r : results) {
    // Any status other than "success" counts as failed, so success + failed always equals total.
    if (r.status == kResultSuccess) ++report.success;
    else ++report.failed;
  }
  report.status = report.failed == 0 ? "success" : report.success > 0 ? "partial" : "failed";
  // Moved only after the loop has finished reading it.
  report.results = std::move(results);
  return report;
}

void to_json(nlohmann::json& j, const Result& r) {
  j = {{"server_id", r.server_id}, {"server", r.server}, {"status", r.status}, {"message", r.message}};
  if (!r.backup_id.empty()) j["backup_id"] = r.backup_id;
}

void to_json(nlohmann::json& j, const Report& r) {
  j = {{"total", r.total}, {"success", r.success}, {"failed", r.failed}, {"status", r.status},
       {"results", r.results}};
}

}  // namespace kelpo::deployment
