/*
 * Defines the no-rows error and builds the single-row lookup on Query, which fetches all rows
 * before the first is kept.
 */
#include "backend/internal/database/sql.h"

namespace kelpo::database {

core::Status ErrNoRows() { return core::NotFoundError("sql: no rows in result set"); }

// Matches any status of kind kNotFound, not just the one from ErrNoRows.
bool IsNoRows(const core::Status& s) { return s.Has(core::ErrorKind::kNotFound); }

core::Result<Row> Executor::QueryRow(const core::Context& ctx, std::string_view sql,
                                     const std::vector<Value>& params) {
  core::Result<Rows> rows = Query(ctx, sql, params);
  if (!rows.ok()) return rows.status();
  if (rows->empty()) return ErrNoRows();
  return std::move(rows->front());
}

}  // namespace kelpo::database
