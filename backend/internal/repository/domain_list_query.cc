#include "backend/internal/repository/domain_list_query.h"

namespace kelpo::repository {
namespace {

// LIKE pattern matching `text` anywhere, with '!' escaping the wildcards.
std::string ContainsPattern(const std::string& text) {
  std::string out = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '!') out.push_back('!');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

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
}

// Rows strictly after the cursor in the query's order.
void AppendAfter(const DomainListQuery& q, BoundSQL* b, std::vector<std::string>* where) {
  if (!q.after) return;
  const DomainCursor& c = *q.after;
  const char* beyond = q.descending ? "<" : ">";
  if (q.sort == DomainSort::kName) {
    // Names are unique; the ID only settles a tie that cannot happen.
    where->push_back(std::string("(name ") + beyond + " ? OR (name = ? AND id " + beyond + " ?))");
    b->params.insert(b->params.end(), {c.name, c.name, c.id});
    return;
  }
  if (!c.expires_at) {
    where->push_back(std::string("(expires_at IS NULL AND id ") + beyond + " ?)");
    b->params.emplace_back(c.id);
    return;
  }
  where->push_back(std::string("(expires_at ") + beyond + " ? OR (expires_at = ? AND id " + beyond +
                   " ?) OR expires_at IS NULL)");
  b->params.insert(b->params.end(), {*c.expires_at, *c.expires_at, c.id});
}

std::string WhereClause(const std::vector<std::string>& where) {
  std::string out;
  for (const std::string& w : where) out += (out.empty() ? " WHERE " : " AND ") + w;
  return out;
}

std::string OrderClause(const DomainListQuery& q) {
  const char* dir = q.descending ? " DESC" : " ASC";
  if (q.sort == DomainSort::kName) return std::string(" ORDER BY name") + dir + ", id" + dir;
  return std::string(" ORDER BY (expires_at IS NULL) ASC, expires_at") + dir + ", id" + dir;
}

}  // namespace

BoundSQL DomainPageStatement(const DomainListQuery& q, const char* columns) {
  BoundSQL b;
  std::vector<std::string> where;
  AppendFilter(q, &b, &where);
  AppendAfter(q, &b, &where);
  b.sql = std::string("SELECT ") + columns + " FROM domains" + WhereClause(where) + OrderClause(q) + " LIMIT ?";
  b.params.emplace_back(int64_t{q.limit} + 1);
  return b;
}

BoundSQL DomainCountStatement(const DomainListQuery& q) {
  BoundSQL b;
  std::vector<std::string> where;
  AppendFilter(q, &b, &where);
  b.sql = "SELECT COUNT(*) FROM domains" + WhereClause(where);
  return b;
}

DomainCursor CursorAfter(const domain::Domain& last) { return {last.name, last.expires_at, last.id}; }

}  // namespace kelpo::repository
