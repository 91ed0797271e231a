// What the paged domain list shows beside each row, read for a whole page at
// once: the newest task and the newest issue of each domain, and the stored
// renewal facts that decide its next renewal. One query each, not one a row.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "backend/internal/core/context.h"
#include "backend/internal/database/pool.h"
#include "backend/internal/domain/renewal_state.h"

namespace kelpo::repository {

// The task types that (re)issue a domain's certificate.
inline constexpr const char* kRenewalTaskTypes[] = {"certificate_issue", "certificate_renewal"};

struct TaskOutcome {
  std::string type, status, message;
  core::TimePoint at{};  // when it finished, else its last change
  std::string detail;    // the whole cause of a failure, when the task kept one
  bool operator==(const TaskOutcome&) const = default;
};

struct DomainTaskFacts {
  std::optional<TaskOutcome> last_task;     // the newest task of any type
  std::optional<TaskOutcome> last_renewal;  // the newest of kRenewalTaskTypes
};

class DomainFactsReader {
 public:
  virtual ~DomainFactsReader() = default;
  // By domain ID; a domain without tasks is absent.
  virtual core::Result<std::map<std::string, DomainTaskFacts>> LatestTasks(const core::Context& ctx,
                                                                           const std::vector<std::string>& ids) = 0;
  // The stored renewal states of `ids`; absent when none.
  virtual core::Result<std::unordered_map<std::string, domain::RenewalState>> RenewalStates(
      const core::Context& ctx, const std::vector<std::string>& ids) = 0;
};

class SQLDomainFactsRepository : public DomainFactsReader {
 public:
  explicit SQLDomainFactsRepository(std::shared_ptr<database::Pool> db) : db_(std::move(db)) {}
  core::Result<std::map<std::string, DomainTaskFacts>> LatestTasks(const core::Context& ctx,
                                                                   const std::vector<std::string>& ids) override;
  core::Result<std::unordered_map<std::string, domain::RenewalState>> RenewalStates(
      const core::Context& ctx, const std::vector<std::string>& ids) override;

 private:
  std::shared_ptr<database::Pool> db_;
};

}  // namespace kelpo::repository
