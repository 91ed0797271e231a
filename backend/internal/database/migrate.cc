/*
 * Upgrades a database schema one numbered script at a time. MigrateTo makes sure the bookkeeping
 * table exists, reads the highest recorded version, and for each following version loads the
 * embedded script, cuts it into statements and hands them to the routine for the driver. On SQLite
 * a script and its version row commit together. On MySQL the version row is written last, and an
 * interrupted script is repeated with the column and index steps already done left out. The first
 * error ends the run, and versions recorded before it stay in place.
 */
#include "backend/internal/database/migrate.h"

#include <cstdio>
#include <regex>

#include "backend/internal/core/text.h"
#include "backend/internal/database/migration_files.h"

namespace kelpo::database {
namespace {

// These names form part of the script paths, so they must match the embedded files exactly. A new
// version needs an entry here as well as a higher kLatestSchemaVersion; otherwise the path is
// built with "unknown".
std::string_view MigrationName(int version) {
  switch (version) {
    case 1: return "initial";
    case 2: return "domain_options";
    case 3: return "deployment";
    case 4: return "task_attempts";
    case 5: return "users";
    case 6: return "server_validation";
    case 7: return "domain_operation_leases";
    case 8: return "renewal_options";
    case 9: return "list_indexes";
    case 10: return "renewal_candidates";
    case 11: return "domain_task_index";
    case 12: return "failure_causes";
    default: return "unknown";
  }
}

core::Result<std::string_view> ReadMigration(std::string_view driver, int version) {
  char path[128];
  // Builds, for example, "migrations/sqlite/0003_deployment.sql". The "%.*s" form passes explicit
  // lengths because a string_view need not end in a null byte.
  std::snprintf(path, sizeof path, "migrations/%.*s/%04d_%.*s.sql", static_cast<int>(driver.size()), driver.data(),
                version, static_cast<int>(MigrationName(version).size()), MigrationName(version).data());
  std::optional<std::string_view> text = MigrationFile(path);
  if (!text) {
    return core::Status::Wrap("读取迁移文件失败：",
                              core::Status::Error(std::string("open ") + path + ": file does not exist",
                                                  core::ErrorKind::kFileNotExist));
  }
  return *text;
}

core::Result<int64_t> CountRows(const core::Context& ctx, Executor* db, std::string_view sql,
                                const std::vector<Value>& params) {
  core::Result<Row> row = db->QueryRow(ctx, sql, params);
  if (!row.ok()) return row.status();
  // A missing or NULL first column is reported as an error rather than read as zero, since zero
  // would mean "not there yet" to the caller.
  if (row->cols.empty() || !row->cols[0]) return core::Status::Error("计数结果为空");
  return std::stoll(*row->cols[0]);
}

// Runs the whole script in one transaction, so a failure leaves neither half a schema nor a
// version row, and the next start can repeat the version from its beginning.
core::Status ApplySQLite(const core::Context& ctx, Pool* db, int version, const std::vector<std::string>& stmts) {
  core::Result<std::unique_ptr<Tx>> tx = db->Begin(ctx);
  if (!tx.ok()) return core::Status::Wrap("开始迁移事务失败：", tx.status());
  for (const std::string& stmt : stmts) {
    // The rollback's own result is dropped so that the caller sees the error of the statement that
    // failed.
    if (core::Result<int64_t> r = (*tx)->Exec(ctx, stmt); !r.ok()) {
      (void)(*tx)->Rollback();
      return core::Status::Wrap("执行数据库迁移失败：", r.status());
    }
  }
  if (core::Result<int64_t> r = (*tx)->Exec(ctx, "INSERT INTO schema_migrations (version) VALUES (?)",
                                            {int64_t{version}});
      !r.ok()) {
    (void)(*tx)->Rollback();
    return core::Status::Wrap("记录迁移版本失败：", r.status());
  }
  if (core::Status s = (*tx)->Commit(); !s.ok()) return core::Status::Wrap("提交数据库迁移失败：", s);
  return core::Status::OK();
}

// MySQL commits DDL implicitly, so a script cannot run in one transaction;
// instead statements whose effect already exists are skipped on a re-run.
core::Status ApplyMySQL(const core::Context& ctx, Pool* db, int version, const std::vector<std::string>& stmts) {
  // Each statement takes effect on its own. If one fails, the function returns before the version
  // row is written, so the next run starts again at the first statement and relies on the skip
  // check to pass over finished work.
  for (const std::string& stmt : stmts) {
    core::Result<bool> skip = ShouldSkipMySQLStatement(ctx, db, stmt);
    if (!skip.ok()) return core::Status::Wrap("检查数据库迁移状态失败：", skip.status());
    if (*skip) continue;
    if (core::Result<int64_t> r = db->Exec(ctx, stmt); !r.ok()) {
      return core::Status::Wrap("执行数据库迁移失败：", r.status());
    }
  }
  // Must stay after the loop: a version recorded earlier would make MigrateTo pass over a script
  // that never finished.
  if (core::Result<int64_t> r = db->Exec(ctx, "INSERT INTO schema_migrations (version) VALUES (?)",
                                         {int64_t{version}});
      !r.ok()) {
    return core::Status::Wrap("记录迁移版本失败：", r.status());
  }
  return core::Status::OK();
}

}  // namespace

// The cut ignores quotes and comments, so a migration script must not contain a semicolon inside a
// string literal or a comment.
std::vector<std::string> MigrationStatements(std::string_view script) {
  std::vector<std::string> out;
  for (const std::string& piece : core::Split(script, ';')) {
    std::string trimmed = core::TrimSpace(piece);
    if (!trimmed.empty()) out.push_back(std::move(trimmed));
  }
  return out;
}

core::Result<bool> ShouldSkipMySQLStatement(const core::Context& ctx, Executor* db, std::string_view statement) {
  // Captures the table and the first added column. The whole statement is skipped when that column
  // exists, so an ALTER that adds several columns would be judged by its first one.
  static const std::regex kAddColumn(R"(^ALTER\s+TABLE\s+`?(\w+)`?\s+ADD\s+COLUMN\s+`?(\w+)`?)",
                                     std::regex::icase | std::regex::ECMAScript);
  // Here the index name is captured first and the table second, which is why the query below
  // passes m[2] before m[1]. CREATE UNIQUE INDEX does not match and is therefore run each time.
  static const std::regex kCreateIndex(R"(^CREATE\s+INDEX\s+`?(\w+)`?\s+ON\s+`?(\w+)`?)",
                                       std::regex::icase | std::regex::ECMAScript);
  // The match results point into this string, so it must outlive them; trimming also lets the "^"
  // anchors meet the first keyword.
  const std::string text = core::TrimSpace(statement);
  std::smatch m;
  if (std::regex_search(text, m, kAddColumn)) {
    core::Result<int64_t> n = CountRows(ctx, db,
                                        "SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = "
                                        "DATABASE() AND table_name = ? AND column_name = ?",
                                        {m[1].str(), m[2].str()});
    if (!n.ok()) return n.status();
    return *n > 0;
  }
  if (std::regex_search(text, m, kCreateIndex)) {
    core::Result<int64_t> n = CountRows(ctx, db,
                                        "SELECT COUNT(*) FROM information_schema.statistics WHERE table_schema = "
                                        "DATABASE() AND table_name = ? AND index_name = ?",
                                        {m[2].str(), m[1].str()});
    if (!n.ok()) return n.status();
    return *n > 0;
  }
  return false;
}

core::Result<std::vector<int>> AppliedVersions(const core::Context& ctx, Executor* db) {
  core::Result<Rows> rows = db->Query(ctx, "SELECT version FROM schema_migrations ORDER BY version");
  if (!rows.ok()) return rows.status();
  std::vector<int> out;
  for (const Row& r : *rows) out.push_back(r.cols[0] ? std::stoi(*r.cols[0]) : 0);
  return out;
}

core::Status Migrate(const core::Context& ctx, Pool* db, std::string_view driver) {
  return MigrateTo(ctx, db, driver, kLatestSchemaVersion);
}

core::Status MigrateTo(const core::Context& ctx, Pool* db, std::string_view driver, int target) {
  if (db == nullptr) return core::Status::Error("数据库连接不能为空");
  // Checked before any SQL runs, because the name also selects the script directory and the way
  // scripts are applied.
  if (driver != kDriverSQLite && driver != kDriverMySQL) {
    return core::Status::Error("数据库驱动无效：" + std::string(driver));
  }
  const bool mysql = driver == kDriverMySQL;
  const char* create = mysql ? "CREATE TABLE IF NOT EXISTS schema_migrations (version INT NOT NULL PRIMARY KEY, "
                               "applied_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP)"
                             : "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER NOT NULL PRIMARY KEY, "
                               "applied_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP)";
  if (core::Result<int64_t> r = db->Exec(ctx, create); !r.ok()) return core::Status::Wrap("创建迁移表失败：", r.status());

  int current = 0;
  core::Result<Row> row = db->QueryRow(ctx, "SELECT version FROM schema_migrations ORDER BY version DESC LIMIT 1");
  if (row.ok()) {
    current = row->cols.empty() || !row->cols[0] ? 0 : std::stoi(*row->cols[0]);
  } else if (!IsNoRows(row.status())) {
    return core::Status::Wrap("读取迁移版本失败：", row.status());
  }
  // With version 3 recorded and target 12 this runs 4 to 12. A target at or below the recorded
  // version runs nothing, so there are no downgrades, and gaps below the highest recorded version
  // are not noticed.
  for (int v = current + 1; v <= std::min(target, kLatestSchemaVersion); ++v) {
    core::Result<std::string_view> script = ReadMigration(driver, v);
    if (!script.ok()) return script.status();
    const std::vector<std::string> stmts = MigrationStatements(*script);
    KELPO_RETURN_IF_ERROR(mysql ? ApplyMySQL(ctx, db, v, stmts) : ApplySQLite(ctx, db, v, stmts));
  }
  return core::Status::OK();
}

}  // namespace kelpo::database
