// What the online DNS credential test reports: the record name it tested and
// the stages it went through, with their fixed texts.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelpo::setup {

struct DNSVerificationStage {
  std::string name;
  std::string status;  // "completed", "failed" or "warning"
  std::string message;
  bool operator==(const DNSVerificationStage&) const = default;
};

struct DNSVerificationReport {
  std::string record_name;  // fully qualified, with the trailing dot
  std::vector<DNSVerificationStage> stages;
};

void to_json(nlohmann::json& j, const DNSVerificationStage& s);
void to_json(nlohmann::json& j, const DNSVerificationReport& r);

namespace stages {
DNSVerificationStage CreateCompleted();
DNSVerificationStage CreateFailed();
DNSVerificationStage QueryCompleted();
DNSVerificationStage QueryFailed();
DNSVerificationStage CleanupCompleted();             // after a successful query
DNSVerificationStage CleanupCompletedAfterMiss();    // after a failed query
DNSVerificationStage CleanupFailed();                // after a successful query
DNSVerificationStage CleanupFailedAfterMiss();       // after a failed query
DNSVerificationStage CleanupStillVisible();          // the "warning" stage
}  // namespace stages

}  // namespace kelpo::setup
