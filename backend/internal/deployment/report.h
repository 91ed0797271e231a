// The outcome of installing one certificate on a list of servers.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelpo::deployment {

inline constexpr char kResultSuccess[] = "success";
inline constexpr char kResultFailed[] = "failed";

struct Result {
  std::string server_id;
  std::string server;   // the server's name
  std::string status;   // "success" or "failed"
  std::string message;  // outcome sentence
  std::string backup_id;  // success only; left out of JSON when empty
  bool operator==(const Result&) const = default;
};

struct Report {
  int total = 0;
  int success = 0;
  int failed = 0;
  std::string status;  // "success", "partial" or "failed"
  std::vector<Result> results;
  bool operator==(const Report&) const = default;
};

// Counts the results and derives the overall status ("success" also for no
// targets, "partial" when some but not all failed, "failed" when none succeeded).
Report Summarize(std::vector<Result> results);

void to_json(nlohmann::json& j, const Result& r);
void to_json(nlohmann::json& j, const Report& r);

}  // namespace kelpo::deployment
