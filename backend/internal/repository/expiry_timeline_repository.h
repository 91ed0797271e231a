// How many certificates expire in each week ahead, by the state they are in,
// counted by the database in one grouped query over the expiry index.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "backend/internal/core/context.h"
#include "backend/internal/database/pool.h"

namespace kelpo::repository {

struct ExpiryCounts {
  int64_t valid = 0;
  int64_t near_expiry = 0;  // expires within the near-expiry threshold
  int64_t expired = 0;
  int64_t failed = 0;  // "failed" or "error", whatever the expiry
  bool operator==(const ExpiryCounts&) const = default;
};

struct ExpiryTimelineQuery {
  core::TimePoint from{};  // week 1 starts here
  int weeks = 13;
  core::TimePoint now{};
  core::TimePoint near_until{};  // now + the near-expiry threshold
};

struct ExpiryTimeline {
  ExpiryCounts overdue;              // expiry before `from`
  std::vector<ExpiryCounts> weeks;   // [from + 7 d·i, from + 7 d·(i+1))
};

inline constexpr core::Duration kTimelineWeek = std::chrono::hours(24 * 7);
inline constexpr int kTimelineMaxWeeks = 53;

class ExpiryTimelineReader {
 public:
  virtual ~ExpiryTimelineReader() = default;
  virtual core::Result<ExpiryTimeline> CountByWeek(const core::Context& ctx, const ExpiryTimelineQuery& q) = 0;
};

class SQLExpiryTimelineRepository : public ExpiryTimelineReader {
 public:
  explicit SQLExpiryTimelineRepository(std::shared_ptr<database::Pool> db) : db_(std::move(db)) {}
  core::Result<ExpiryTimeline> CountByWeek(const core::Context& ctx, const ExpiryTimelineQuery& q) override;

 private:
  std::shared_ptr<database::Pool> db_;
};

}  // namespace kelpo::repository
