/*
 * Builds the SQL text and bound values for a page of the domain list and for its total.
 * DomainPageRanges picks the ranges to read, and DomainPageStatement combines filter, cursor and
 * order for one of them. DomainCountStatement uses the filter alone. Parameters are positional, so
 * conditions and values must be appended in the same order.
 */
#include "backend/internal/repository/domain_list_query.h"

namespace kelpo::repository {
namespace {

// LIKE pattern matching `text` anywhere, with '!' escaping the wildcards.
std::string ContainsPattern(const std::string& text) {
  // For example, "a_b%" becomes "%a!_b!%%", where only the outer percent signs are wildcards.
  std::string out = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '!') out.push_back('!');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

// Appends one condition per filter that is set, joined later with AND. A comparison with NULL is
// not true in SQL, so either expiry bound also drops the undated domains.
void AppendFilter(const DomainListQuery& q, BoundSQL* b, std::vector<std::string>* where) {
  if (!q.search.empty()) {
    where->push_back("(name LIKE ? ESCAPE '!' OR sans_json LIKE ? ESCAPE '!')");
    const std::string pattern = ContainsPattern(q.search);
    b->params.emplace_back(pattern);
    b->params.emplace_back(pattern);
  }
  if (!q.status.empty()) {
    where->push_back("status = ?");
    b->params.emplace_back(q.status);
  }
  if (q.expires_from) {
    where->push_back("expires_at >= ?");
    b->params.emplace_back(*q.expires_from);
  }
  if (q.expires_to) {
    where->push_back("expires_at < ?");
    b->params.emplace_back(*q.expires_to);
  }
}

// Rows strictly after the cursor within `range`. The redundant bound on the
// leading column lets both dialects read an index range instead of a scan.
void AppendAfter(const DomainListQuery& q, DomainRange range, BoundSQL* b, std::vector<std::string>* where) {
  // Ascending after (Jan 8, "b") gives expires_at >= Jan 8 AND (expires_at > Jan 8 OR name > "b"):
  // later dates pass, and names decide within the same instant.
  const char* beyond = q.descending ? "<" : ">";
  const char* from = q.descending ? "<=" : ">=";
  if (range == DomainRange::kDated) where->push_back("expires_at IS NOT NULL");
  if (range == DomainRange::kUndated) where->push_back("expires_at IS NULL");
  if (!q.after) return;
  const DomainCursor& c = *q.after;
  if (range == DomainRange::kByName || range == DomainRange::kUndated) {
    // In the undated part a dated cursor means: from its start.
    if (range == DomainRange::kUndated && c.expires_at) return;
    where->push_back(std::string("name ") + beyond + " ?");
    b->params.emplace_back(c.name);
    return;
  }
  if (!c.expires_at) return;  // never asked: past the dated part
  where->push_back(std::string("expires_at ") + from + " ? AND (expires_at " + beyond + " ? OR name " + beyond + " ?)");
  b->params.insert(b->params.end(), {*c.expires_at, *c.expires_at, c.name});
}

std::string WhereClause(const std::vector<std::string>& where) {
  // Stays empty without conditions, so the statement then has no WHERE at all.
  std::string out;
  for (const std::string& w : where) out += (out.empty() ? " WHERE " : " AND ") + w;
  return out;
}

std::string OrderClause(const DomainListQuery& q, DomainRange range) {
  const char* dir = q.descending ? " DESC" : " ASC";
  // The name runs in the same direction as the expiry. AppendAfter flips both comparisons
  // together, so a mixed order would skip or repeat rows between pages.
  if (range == DomainRange::kDated) return std::string(" ORDER BY expires_at") + dir + ", name" + dir;
  return std::string(" ORDER BY name") + dir;
}

}  // namespace

std::vector<DomainRange> DomainPageRanges(const DomainListQuery& q) {
  if (q.sort == DomainSort::kName) return {DomainRange::kByName};
  // A cursor without an expiry came from an undated row, so the dated part has already been read.
  if (q.after && !q.after->expires_at) return {DomainRange::kUndated};
  return {DomainRange::kDated, DomainRange::kUndated};
}

BoundSQL DomainPageStatement(const DomainListQuery& q, DomainRange range, const char* columns, int64_t limit) {
  BoundSQL b;
  std::vector<std::string> where;
  AppendFilter(q, &b, &where);
  AppendAfter(q, range, &b, &where);
  b.sql = std::string("SELECT ") + columns + " FROM domains" + WhereClause(where) + OrderClause(q, range) + " LIMIT ?";
  // Bound last because LIMIT holds the last placeholder of the statement.
  b.params.emplace_back(limit);
  return b;
}

BoundSQL DomainCountStatement(const DomainListQuery& q) {
  BoundSQL b;
  std::vector<std::string> where;
  AppendFilter(q, &b, &where);
  b.sql = "SELECT COUNT(*) FROM domains" + WhereClause(where);
  return b;
}

DomainCursor CursorAfter(const domain::Domain& last) { return {last.name, last.expires_at}; }

}  // namespace kelpo::repository
