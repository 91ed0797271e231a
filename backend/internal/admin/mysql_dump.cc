/*
 * Turns the rows of a MySQL database into line-based SQL text and replays such text into an empty
 * one. DumpMySQL reads the version, the table list and the rows through one transaction. LoadMySQL
 * checks the whole text before it touches the database, then builds the schema, inserts the rows
 * and migrates forward. Both directions share the two line prefixes and depend on one statement
 * per line, because the loader splits at line feeds.
 */
#include "backend/internal/admin/mysql_dump.h"

#include <charconv>

#include "backend/internal/core/text.h"
#include "backend/internal/database/migrate.h"
#include "backend/internal/database/sql.h"

namespace kelpo::admin {
namespace {

constexpr std::string_view kVersionLine = "-- kelpo schema ";
// Ends with the opening backtick of the table name. DumpTable therefore drops the first character
// of the quoted name, and LoadMySQL uses the same text to recognise a statement.
constexpr std::string_view kInsert = "INSERT INTO `";
constexpr std::string_view kMigrationsTable = "schema_migrations";

std::string QuoteName(std::string_view name) {
  std::string out = "`";
  // Doubling a backtick keeps it inside the identifier: a`b becomes `a``b`.
  for (const char c : name) out += c == '`' ? std::string("``") : std::string(1, c);
  return out + "`";
}

// A string literal that keeps the statement on one line.
std::string QuoteValue(const std::optional<std::string>& value) {
  // NULL and the empty string stay distinct: an absent value gives NULL, an empty one gives ''.
  if (!value) return "NULL";
  std::string out = "'";
  for (const char c : *value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      // A raw line feed would cut the statement in two when the loader splits the text, so it is
      // written as a backslash and an n.
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      case '\x1a': out += "\\Z"; break;
      default: out += c;
    }
  }
  return out + "'";
}

// Takes an Executor so that the dump can list tables inside its transaction and the emptiness
// check can do so directly on the pool.
core::Result<std::vector<std::string>> Tables(const core::Context& ctx, database::Executor* db) {
  auto rows = db->Query(ctx, "SHOW TABLES");
  if (!rows.ok()) return core::Status::Wrap("读取 MySQL 表列表失败：", rows.status());
  std::vector<std::string> out;
  for (const database::Row& r : *rows) {
    if (!r.cols.empty() && r.cols[0]) out.push_back(*r.cols[0]);
  }
  return out;
}

core::Status DumpTable(const core::Context& ctx, database::Executor* db, const std::string& table, std::string* out) {
  auto columns = db->Query(ctx, "SHOW COLUMNS FROM " + QuoteName(table));
  if (!columns.ok()) return core::Status::Wrap("读取表 " + table + " 的列失败：", columns.status());
  // One column list serves both the SELECT and the INSERT, so values line up with names even if
  // the table's column order later differs.
  std::string names;
  for (const database::Row& c : *columns) {
    if (c.cols.empty() || !c.cols[0]) continue;
    names += (names.empty() ? "" : ", ") + QuoteName(*c.cols[0]);
  }
  if (names.empty()) return core::Status::OK();
  auto rows = db->Query(ctx, "SELECT " + names + " FROM " + QuoteName(table));
  if (!rows.ok()) return core::Status::Wrap("读取表 " + table + " 失败：", rows.status());
  for (const database::Row& r : *rows) {
    std::string values;
    // An empty string can mark the first value because QuoteValue returns at least NULL or a pair
    // of quotes.
    for (const auto& v : r.cols) values += (values.empty() ? "" : ", ") + QuoteValue(v);
    *out += std::string(kInsert) + QuoteName(table).substr(1) + " (" + names + ") VALUES (" + values + ");\n";
  }
  return core::Status::OK();
}

}  // namespace

core::Result<std::string> DumpMySQL(const core::Context& ctx, database::Pool* db) {
  // InnoDB's repeatable read: every query of the transaction sees one snapshot.
  auto tx = db->Begin(ctx);
  if (!tx.ok()) return core::Status::Wrap("开始 MySQL 快照失败：", tx.status());
  // Read inside the transaction, so the version belongs to the same snapshot as the rows. Without
  // any applied migration there is no version to write, and the dump is refused.
  auto versions = database::AppliedVersions(ctx, tx->get());
  if (!versions.ok()) return core::Status::Wrap("读取数据库迁移记录失败：", versions.status());
  if (versions->empty()) return core::Status::Error("数据库尚未迁移");
  std::string out = std::string(kVersionLine) + std::to_string(versions->back()) + "\n";
  auto tables = Tables(ctx, tx->get());
  if (!tables.ok()) return tables.status();
  for (const std::string& table : *tables) {
    if (table == kMigrationsTable) continue;  // rebuilt by the migrations on load
    KELPO_RETURN_IF_ERROR(DumpTable(ctx, tx->get(), table, &out));
  }
  (void)(*tx)->Rollback();
  return out;
}

core::Status CheckEmptyMySQL(const core::Context& ctx, database::Pool* db) {
  auto tables = Tables(ctx, db);
  if (!tables.ok()) return tables.status();
  if (!tables->empty()) {
    return core::Status::Error("目标 MySQL 数据库不为空，只能恢复到空数据库", core::ErrorKind::kConflict);
  }
  return core::Status::OK();
}

core::Status LoadMySQL(const core::Context& ctx, database::Pool* db, std::string_view dump) {
  const std::vector<std::string> lines = core::Split(dump, '\n');
  int version = 0;
  if (lines.empty() || !core::StartsWith(lines[0], kVersionLine)) return core::Status::Error("数据库备份缺少版本行");
  const std::string_view number = std::string_view(lines[0]).substr(kVersionLine.size());
  const auto parsed = std::from_chars(number.data(), number.data() + number.size(), version);
  // The number must fill the rest of the line and lie between 1 and the latest known version:
  // "12x", an empty number and 0 are all refused, as is a dump from a newer schema.
  if (parsed.ec != std::errc() || parsed.ptr != number.data() + number.size() || version < 1 ||
      version > database::kLatestSchemaVersion) {
    return core::Status::Error("数据库备份的版本不受支持：" + std::string(number));
  }
  // This pass ends before the database is first used, so a text refused here changes nothing.
  // Empty lines are let through and skipped again when the statements are collected.
  for (size_t i = 1; i < lines.size(); ++i) {
    if (!lines[i].empty() && !core::StartsWith(lines[i], kInsert)) {
      return core::Status::Error("数据库备份含有非 INSERT 语句");
    }
  }
  KELPO_RETURN_IF_ERROR(CheckEmptyMySQL(ctx, db));
  // The tables must have the columns the dump names, hence its own version and not the latest.
  // MySQL commits implicitly on schema changes, so this runs before the transaction that covers
  // the rows.
  if (core::Status s = database::MigrateTo(ctx, db, database::kDriverMySQL, version); !s.ok()) {
    return core::Status::Wrap("创建数据库结构失败：", s);
  }
  auto tx = db->Begin(ctx);
  if (!tx.ok()) return core::Status::Wrap("开始导入数据失败：", tx.status());
  // Rows come table by table, not in foreign-key order.
  std::vector<std::string_view> statements{"SET FOREIGN_KEY_CHECKS = 0"};
  for (size_t i = 1; i < lines.size(); ++i) {
    // These are views into `lines`, which must stay alive and unchanged until the last statement
    // has run.
    if (!lines[i].empty()) statements.push_back(lines[i]);
  }
  // The setting belongs to the session, so it is switched back through the same transaction that
  // turned it off.
  statements.push_back("SET FOREIGN_KEY_CHECKS = 1");
  for (const std::string_view statement : statements) {
    if (auto r = (*tx)->Exec(ctx, statement); !r.ok()) return core::Status::Wrap("导入数据失败：", r.status());
  }
  if (core::Status s = (*tx)->Commit(); !s.ok()) return core::Status::Wrap("提交导入数据失败：", s);
  // Runs after the commit, so later migrations also convert the rows just loaded.
  if (core::Status s = database::Migrate(ctx, db, database::kDriverMySQL); !s.ok()) {
    return core::Status::Wrap("迁移数据库结构失败：", s);
  }
  return core::Status::OK();
}

}  // namespace kelpo::admin
