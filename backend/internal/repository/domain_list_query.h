// One page of the domain list: its filter, its order and the position it
// starts after, turned into statements that the indexes of the domains table
// answer (keyset paging: a page costs the same however deep it lies).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/internal/database/sql.h"
#include "backend/internal/domain/domain.h"

namespace kelpo::repository {

enum class DomainSort { kName, kExpiresAt };

// The last row of a page; the next page starts after it. Names are unique,
// so they settle every tie. Domains without an expiry sort after every dated
// one, in both directions; equal expiries go by name.
struct DomainCursor {
  std::string name;
  std::optional<core::TimePoint> expires_at;
};

struct DomainListQuery {
  std::string search;  // part of the name or of a SAN; "" for all
  std::string status;  // one status; "" for all
  // An expiry range, from inclusive to exclusive; either set leaves out the
  // domains without an expiry.
  std::optional<core::TimePoint> expires_from;
  std::optional<core::TimePoint> expires_to;
  DomainSort sort = DomainSort::kName;
  bool descending = false;
  std::optional<DomainCursor> after;
  int limit = 50;
  bool count_total = true;  // the stream of the whole list needs no count
};

struct DomainPage {
  std::vector<domain::Domain> items;
  int64_t total = 0;                 // rows that match the filter, every page together
  std::optional<DomainCursor> next;  // absent on the last page
};

// A statement and its parameters.
struct BoundSQL {
  std::string sql;
  std::vector<database::Value> params;
};

// Which rows one statement of an expiry-ordered page reads: the dated ones
// come first, the undated ones after them (each part in index order).
enum class DomainRange { kByName, kDated, kUndated };

// The statements of one page, in the order they are run until the page is
// full: one for the name order; for the expiry order the dated part, then the
// undated part (only the latter when the cursor is already past the dated).
std::vector<DomainRange> DomainPageRanges(const DomainListQuery& q);

// `SELECT columns FROM domains WHERE … ORDER BY … LIMIT limit` for one
// range; the cursor applies when it lies in that range.
BoundSQL DomainPageStatement(const DomainListQuery& q, DomainRange range, const char* columns, int64_t limit);
// `SELECT COUNT(*)` of the rows the filter matches, the cursor aside.
BoundSQL DomainCountStatement(const DomainListQuery& q);
// The cursor that starts the page after `last`.
DomainCursor CursorAfter(const domain::Domain& last);

}  // namespace kelpo::repository
