/*
 * Stores domains and reads them back singly, as a whole list, by page or as candidates for
 * renewal. Reads of whole domains select kColumns and pass through ScanDomain, so the column list
 * and the scan must change together. Writes that touch several tables run in one transaction, and
 * an early return leaves it uncommitted, so nothing is kept. A certificate state change also marks
 * the domain's renewal state, which is how ListRenewalCandidates picks it up. A call without a
 * pool returns an error.
 */
#include "backend/internal/repository/domain_repository.h"

#include <algorithm>
#include <iterator>

#include "backend/internal/core/text.h"
#include "backend/internal/repository/scan.h"

namespace kelpo::repository {
namespace {

using database::Value;

// ScanDomain reads these by position, so a new column goes in the same place in both. InsertDomain
// keeps an order of its own within its statement.
constexpr char kColumns[] =
    "id, name, certificate_type, sans_json, auto_renew, acme_environment, dns_provider, status, expires_at, "
    "created_at, updated_at, key_type, acme_profile";

core::Status NoPool() { return core::Status::Error("数据库连接不能为空"); }

// Turns one row of kColumns into a domain. The reader's status is checked once after the last
// column, before the SAN text is decoded, so a bad column is reported as a read failure and not as
// a malformed list.
core::Result<domain::Domain> ScanDomain(const database::Row& row) {
  RowReader r(row);
  domain::Domain d;
  d.id = r.Text();
  d.name = r.Text();
  d.certificate_type = r.Text();
  const std::string sans = r.Text();
  d.auto_renew = r.Bool();
  d.acme_environment = r.Text();
  d.dns_provider = r.Text();
  d.status = r.Text();
  d.expires_at = r.OptionalTime();
  d.created_at = r.Time();
  d.updated_at = r.Time();
  d.key_type = r.Text();
  d.acme_profile = r.Text();
  if (!r.status().ok()) return core::Status::Wrap("读取域名失败：", r.status());
  auto list = DecodeList(sans);
  if (!list.ok()) return core::Status::Wrap("解析 SAN 域名失败：", list.status());
  // A stored value that decodes to no list becomes an empty SAN list.
  d.sans = list->value_or(std::vector<std::string>{});
  return d;
}

// Marks the domain's renewal state, adding a row when it has none. A row
// saved between the update and the insert (a renewal run) is marked by the
// second update.
core::Status MarkForRecheck(const core::Context& ctx, database::Tx* tx, const std::string& id) {
  constexpr char kMark[] = "UPDATE domain_renewal_states SET recheck = 1 WHERE domain_id = ?";
  core::Result<int64_t> marked = tx->Exec(ctx, kMark, {id});
  if (!marked.ok()) return marked.status();
  // Zero does not prove that the row is missing: MySQL counts only changed rows, so one that is
  // already marked also gives 0. The insert then fails on the existing row and the second update
  // settles it.
  if (*marked > 0) return core::Status::OK();
  // The insert's error is dropped on purpose, since the usual cause is a row that already exists.
  // Any lasting problem with the database shows in the update that follows.
  if (tx->Exec(ctx, "INSERT INTO domain_renewal_states (domain_id, recheck) VALUES (?, 1)", {id}).ok()) {
    return core::Status::OK();
  }
  marked = tx->Exec(ctx, kMark, {id});
  // The count is not examined here, because 0 may again mean a row that was marked before.
  if (!marked.ok()) return marked.status();
  return core::Status::OK();
}

// Create's statement, on the pool or within a transaction.
core::Status InsertDomain(database::Executor& db, const core::Context& ctx, const domain::Domain& d) {
  // The SANs are encoded before the statement runs, so a list that cannot be encoded writes
  // nothing.
  core::Result<std::string> sans = EncodeList(d.sans);
  if (!sans.ok()) return core::Status::Wrap("编码 SAN 域名失败：", sans.status());
  core::Result<int64_t> r = db.Exec(
      ctx,
      "INSERT INTO domains (id, name, certificate_type, sans_json, auto_renew, acme_environment, dns_provider, "
      "status, expires_at, created_at, updated_at, key_type, acme_profile) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {d.id, d.name, d.certificate_type, *sans, int64_t{d.auto_renew}, d.acme_environment, d.dns_provider,
       d.status, database::OptionalTime(d.expires_at), d.created_at, d.updated_at, d.key_type, d.acme_profile});
  if (!r.ok()) return core::Status::Wrap("保存域名失败：", r.status());
  return core::Status::OK();
}

}  // namespace

core::Status SQLDomainRepository::Create(const core::Context& ctx, const domain::Domain& d) {
  if (!db_) return NoPool();
  return InsertDomain(*db_, ctx, d);
}

// Saves the domains and their server links together or not at all: a failure at the third domain
// also discards the first two.
core::Status SQLDomainRepository::CreateAll(const core::Context& ctx, const std::vector<NewLinkedDomain>& domains) {
  if (!db_) return NoPool();
  core::Result<std::unique_ptr<database::Tx>> tx = db_->Begin(ctx);
  if (!tx.ok()) return core::Status::Wrap("开始批量保存域名失败：", tx.status());
  // Read once, so the links of one batch share the same creation time.
  const core::TimePoint now = env_->Now();
  for (const NewLinkedDomain& item : domains) {
    // The domain goes in before its links, which refer to it by ID. InsertDomain has already
    // worded the error, so it is passed on unchanged.
    KELPO_RETURN_IF_ERROR(InsertDomain(**tx, ctx, item.domain));
    for (const std::string& server_id : item.server_ids) {
      const core::Result<int64_t> r =
          (*tx)->Exec(ctx, "INSERT INTO domain_servers (domain_id, server_id, created_at) VALUES (?, ?, ?)",
                      {item.domain.id, server_id, now});
      if (!r.ok()) return core::Status::Wrap("保存域名服务器关联失败：", r.status());
    }
  }
  if (core::Status s = (*tx)->Commit(); !s.ok()) return core::Status::Wrap("提交批量保存域名失败：", s);
  return core::Status::OK();
}

// Writes the settings only. Status and expiry are left as stored, since UpdateCertificateState is
// responsible for them, and so is the creation time. updated_at comes from the caller's object,
// not from the clock.
core::Status SQLDomainRepository::Update(const core::Context& ctx, const domain::Domain& d) {
  if (!db_) return NoPool();
  core::Result<std::string> sans = EncodeList(d.sans);
  if (!sans.ok()) return core::Status::Wrap("编码 SAN 域名失败：", sans.status());
  core::Result<int64_t> r = db_->Exec(
      ctx,
      "UPDATE domains SET name = ?, certificate_type = ?, sans_json = ?, auto_renew = ?, acme_environment = ?, "
      "dns_provider = ?, key_type = ?, acme_profile = ?, updated_at = ? WHERE id = ?",
      {d.name, d.certificate_type, *sans, int64_t{d.auto_renew}, d.acme_environment, d.dns_provider, d.key_type,
       d.acme_profile, d.updated_at, d.id});
  if (!r.ok()) return core::Status::Wrap("更新域名失败：", r.status());
  // Zero rows is reported as a missing domain. MySQL counts only rows whose values change, so the
  // caller has to supply an updated_at that differs from the stored one.
  if (*r == 0) return database::ErrNoRows();
  return core::Status::OK();
}

core::Result<domain::Domain> SQLDomainRepository::GetByID(const core::Context& ctx, const std::string& id) {
  if (!db_) return NoPool();
  core::Result<database::Row> row =
      db_->QueryRow(ctx, std::string("SELECT ") + kColumns + " FROM domains WHERE id = ?", {id});
  // The no-rows status is returned unwrapped, so a caller can recognise an unknown ID with
  // IsNoRows and tell it from a failed read.
  if (!row.ok()) return database::IsNoRows(row.status()) ? row.status() : core::Status::Wrap("读取域名失败：", row.status());
  return ScanDomain(*row);
}

// Converts rows in the order given. The first row that cannot be read fails the whole call, so
// callers never get a partial list.
core::Result<std::vector<domain::Domain>> SQLDomainRepository::ScanAll(const database::Rows& rows) const {
  std::vector<domain::Domain> out;
  out.reserve(rows.size());
  for (const database::Row& row : rows) {
    core::Result<domain::Domain> d = ScanDomain(row);
    if (!d.ok()) return d.status();
    out.push_back(std::move(*d));
  }
  return out;
}

core::Result<std::vector<domain::Domain>> SQLDomainRepository::List(const core::Context& ctx) {
  if (!db_) return NoPool();
  core::Result<database::Rows> rows = db_->Query(ctx, std::string("SELECT ") + kColumns + " FROM domains ORDER BY name ASC");
  if (!rows.ok()) return core::Status::Wrap("查询域名失败：", rows.status());
  return ScanAll(*rows);
}

// Reads the ranges in order until the page is full, trims the extra row, and takes the next cursor
// from the last row kept. A limit of zero or less is rejected, which also guarantees a row to take
// the cursor from when more follow.
core::Result<DomainPage> SQLDomainRepository::ListPage(const core::Context& ctx, const DomainListQuery& query) {
  if (!db_) return NoPool();
  if (query.limit <= 0) return core::Status::Error("分页大小必须大于 0", core::ErrorKind::kInvalidArgument);
  // One row beyond the page tells whether another page follows.
  const size_t want = static_cast<size_t>(query.limit) + 1;
  database::Rows rows;
  for (DomainRange range : DomainPageRanges(query)) {
    // Each range is asked only for what is still lacking. With a limit of 50, want is 51; if the
    // dated part gives 30 rows, the undated part is asked for 21.
    const BoundSQL part = DomainPageStatement(query, range, kColumns, static_cast<int64_t>(want - rows.size()));
    core::Result<database::Rows> got = db_->Query(ctx, part.sql, part.params);
    if (!got.ok()) return core::Status::Wrap("查询域名失败：", got.status());
    std::move(got->begin(), got->end(), std::back_inserter(rows));
    // Once the extra row is in hand, a later range cannot change the page, so its query is not
    // run.
    if (rows.size() >= want) break;
  }
  const bool more = rows.size() > static_cast<size_t>(query.limit);
  // Drops the extra row. The cursor must come from the last row shown; taken from the dropped one,
  // it would make the next page skip that row.
  if (more) rows.resize(static_cast<size_t>(query.limit));
  core::Result<std::vector<domain::Domain>> items = ScanAll(rows);
  if (!items.ok()) return items.status();
  DomainPage out;
  out.items = std::move(*items);
  if (more) out.next = CursorAfter(out.items.back());
  // The count uses the filter without the cursor, so total covers the whole result and not just
  // what is left. When it is not requested, total stays 0.
  if (query.count_total) {
    const BoundSQL count = DomainCountStatement(query);
    core::Result<database::Row> n = db_->QueryRow(ctx, count.sql, count.params);
    if (!n.ok()) return core::Status::Wrap("统计域名数量失败：", n.status());
    RowReader r(*n);
    out.total = r.Int();
    if (!r.status().ok()) return core::Status::Wrap("读取域名数量失败：", r.status());
  }
  return out;
}

// Maps each domain ID to the names of its linked servers. The inner join yields no row for a
// domain without servers, so such a domain is absent from the map.
core::Result<std::map<std::string, std::vector<std::string>>> SQLDomainRepository::ListLinkedServerNames(
    const core::Context& ctx, const std::vector<std::string>& domain_ids) {
  if (!db_) return NoPool();
  std::map<std::string, std::vector<std::string>> out;
  if (domain_ids.empty()) return out;
  std::string sql =
      "SELECT ds.domain_id, s.name FROM domain_servers ds JOIN servers s ON s.id = ds.server_id "
      "WHERE ds.domain_id IN (";
  std::vector<Value> params;
  params.reserve(domain_ids.size());
  for (const std::string& id : domain_ids) {
    // The check comes before the value is added, so only the first placeholder goes without a
    // comma.
    sql += params.empty() ? "?" : ", ?";
    params.emplace_back(id);
  }
  // The names are appended in row order, so this sort decides the order in each list. The server
  // ID settles equal names.
  sql += ") ORDER BY ds.domain_id, s.name, s.id";
  core::Result<database::Rows> rows = db_->Query(ctx, sql, params);
  if (!rows.ok()) return core::Status::Wrap("查询域名部署服务器失败：", rows.status());
  for (const database::Row& row : *rows) {
    RowReader r(row);
    std::string id = r.Text();
    std::string name = r.Text();
    if (!r.status().ok()) return core::Status::Wrap("读取域名部署服务器失败：", r.status());
    out[std::move(id)].push_back(std::move(name));
  }
  return out;
}

// Returns the auto-renewing domains that are due now, together with the next instants at which
// others become due. A domain is due when its expiry is absent or at most expiring_by, when its
// state is marked for recheck, or when one of the state's three instants has been reached.
core::Result<domain::RenewalCandidates> SQLDomainRepository::ListRenewalCandidates(
    const core::Context& ctx, const domain::RenewalCandidateQuery& q) {
  if (!db_) return NoPool();
  // Two index-range reads, by expiry and by the state's instants and mark;
  // MySQL reads an "expiry OR id IN (...)" as a scan of every domain, and a
  // de-duplicating UNION through a temporary table, so the halves are kept
  // apart and a domain both due and asking is dropped here. An ORDER BY
  // name would make SQLite walk the name index instead: the few rows are
  // ordered here too.
  const int64_t now_ms = UnixMillis(q.now);
  // The lower bound 1 keeps a stored 0, meaning no instant, from counting as long past. The expiry
  // is bound as a time, while the state instants are compared in Unix milliseconds.
  core::Result<database::Rows> rows = db_->Query(
      ctx,
      std::string("SELECT ") + kColumns +
          " FROM domains WHERE auto_renew = 1 AND (expires_at IS NULL OR expires_at <= ?) UNION ALL SELECT " +
          kColumns +
          " FROM domains WHERE auto_renew = 1 AND id IN (SELECT domain_id FROM domain_renewal_states WHERE "
          "recheck = 1 OR (renew_at BETWEEN 1 AND ?) OR (next_poll_at BETWEEN 1 AND ?) OR (retry_at BETWEEN 1 AND ?))",
      {q.expiring_by, now_ms, now_ms, now_ms});
  if (!rows.ok()) return core::Status::Wrap("查询待续期域名失败：", rows.status());
  core::Result<std::vector<domain::Domain>> due = ScanAll(*rows);
  if (!due.ok()) return due.status();
  // Domain names are unique, so sorting by name puts the two copies of a domain next to each
  // other. std::unique removes only neighbours, so the sort has to come first.
  std::sort(due->begin(), due->end(), [](const domain::Domain& a, const domain::Domain& b) { return a.name < b.name; });
  due->erase(std::unique(due->begin(), due->end(),
                         [](const domain::Domain& a, const domain::Domain& b) { return a.id == b.id; }),
             due->end());
  domain::RenewalCandidates out;
  out.domains = std::move(*due);

  // One row: the domain count, the earliest later expiry and the earliest
  // later state instants (each the first fitting entry of an index).
  core::Result<database::Row> next = db_->QueryRow(
      ctx,
      "SELECT (SELECT COUNT(*) FROM domains), "
      "(SELECT expires_at FROM domains WHERE expires_at > ? AND auto_renew = 1 ORDER BY expires_at LIMIT 1), "
      "(SELECT COALESCE(MIN(renew_at), 0) FROM domain_renewal_states WHERE renew_at > ?), "
      "(SELECT COALESCE(MIN(next_poll_at), 0) FROM domain_renewal_states WHERE next_poll_at > ?), "
      "(SELECT COALESCE(MIN(retry_at), 0) FROM domain_renewal_states WHERE retry_at > ?)",
      {q.expiring_by, now_ms, now_ms, now_ms});
  if (!next.ok()) return core::Status::Wrap("查询续期时间失败：", next.status());
  RowReader r(*next);
  // The values are read in the order of the SELECT. The total counts every domain, including those
  // without auto-renewal, whereas the next expiry looks only at auto-renewing ones.
  out.total = r.Int();
  // The subquery is NULL when nothing expires later. Its strict comparison starts where the
  // candidate query's "at most" ends, so an expiry equal to expiring_by is due now and not next.
  out.next_expiry = r.OptionalTime();
  for (int i = 0; i < 3; ++i) {
    const std::optional<core::TimePoint> t = FromOptionalUnixMillis(r.Int());
    // Keeps the earliest of renew_at, next_poll_at and retry_at. If they are absent, 10:00 and
    // 09:30, the result is 09:30; if none is set, it stays absent.
    if (t && (!out.next_state_instant || *t < *out.next_state_instant)) out.next_state_instant = t;
  }
  if (!r.status().ok()) return core::Status::Wrap("查询续期时间失败：", r.status());
  return out;
}

// Removes the server links, the renewal state and then the domain in one transaction. The
// dependent rows go first, so at no step do they refer to a domain that is already gone.
core::Status SQLDomainRepository::Delete(const core::Context& ctx, const std::string& id) {
  if (!db_) return NoPool();
  core::Result<std::unique_ptr<database::Tx>> tx = db_->Begin(ctx);
  if (!tx.ok()) return core::Status::Wrap("开始删除域名失败：", tx.status());
  if (auto r = (*tx)->Exec(ctx, "DELETE FROM domain_servers WHERE domain_id = ?", {id}); !r.ok()) {
    return core::Status::Wrap("删除域名服务器关联失败：", r.status());
  }
  if (auto r = (*tx)->Exec(ctx, "DELETE FROM domain_renewal_states WHERE domain_id = ?", {id}); !r.ok()) {
    return core::Status::Wrap("删除域名续期状态失败：", r.status());
  }
  core::Result<int64_t> r = (*tx)->Exec(ctx, "DELETE FROM domains WHERE id = ?", {id});
  if (!r.ok()) return core::Status::Wrap("删除域名失败：", r.status());
  // An unknown ID is noticed only here, after both dependent deletes, so those are undone as well.
  if (*r == 0) return database::ErrNoRows();  // the transaction rolls back as it goes out of scope
  if (core::Status s = (*tx)->Commit(); !s.ok()) return core::Status::Wrap("提交域名删除失败：", s);
  return core::Status::OK();
}

// Sets status and expiry and marks the renewal state in one transaction, so a new certificate
// state is never stored without its mark. An absent expires_at replaces the stored expiry; it does
// not mean "leave unchanged".
core::Status SQLDomainRepository::UpdateCertificateState(const core::Context& ctx, const std::string& id,
                                                         const std::string& status,
                                                         std::optional<core::TimePoint> expires_at) {
  if (!db_) return NoPool();
  const std::string st = core::TrimSpace(status);
  // Checked before the transaction begins, so a blank status never reaches the database.
  if (st.empty()) return core::Status::Error("证书状态不能为空", core::ErrorKind::kInvalidArgument);
  core::Result<std::unique_ptr<database::Tx>> tx = db_->Begin(ctx);
  if (!tx.ok()) return core::Status::Wrap("开始更新证书状态失败：", tx.status());
  // A new updated_at also lets MySQL count the row as changed when status and expiry stay the
  // same, as long as the clock has moved since the last write.
  core::Result<int64_t> r = (*tx)->Exec(ctx, "UPDATE domains SET status = ?, expires_at = ?, updated_at = ? WHERE id = ?",
                                        {st, database::OptionalTime(expires_at), env_->Now(), id});
  if (!r.ok()) return core::Status::Wrap("更新证书状态失败：", r.status());
  if (*r == 0) return database::ErrNoRows();  // the transaction rolls back as it goes out of scope
  // The renewal run reads only domains that ask for it: this one's
  // certificate may be another now, so its facts are to be read again.
  if (core::Status s = MarkForRecheck(ctx, tx->get(), id); !s.ok()) {
    // Returning before the commit discards the status update too.
    return core::Status::Wrap("标记续期状态失败：", s);
  }
  if (core::Status s = (*tx)->Commit(); !s.ok()) return core::Status::Wrap("提交证书状态失败：", s);
  return core::Status::OK();
}

// Moves domains left in "issuing" to "failed" and returns how many were changed. The lease check
// is part of the same UPDATE, so there is no gap between finding a domain and changing it.
core::Result<int64_t> SQLDomainRepository::RecoverInterruptedIssuing(const core::Context& ctx) {
  if (!db_) return NoPool();
  // A domain whose lease is live is being issued by another process on this database.
  const int64_t now_ms = UnixMillis(env_->Now());
  // A lease counts as live only while it ends after now, so one that ends at exactly this
  // millisecond no longer protects its domain. A domain without a lease is recovered too.
  core::Result<int64_t> r = db_->Exec(
      ctx,
      "UPDATE domains SET status = 'failed', updated_at = ? WHERE status = 'issuing' AND id NOT IN "
      "(SELECT domain_id FROM domain_operation_leases WHERE expires_at > ?)",
      {env_->Now(), now_ms});
  if (!r.ok()) return core::Status::Wrap("恢复中断的证书申请状态失败：", r.status());
  return *r;
}

}  // namespace kelpo::repository
