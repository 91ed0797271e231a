/*
 * Exercises opening a database and migrating it, on SQLite files, in-memory SQLite and MySQL. Most
 * cases build a configuration, call Open, then run Migrate or MigrateTo through the pool and read
 * the result back with SQL. The upgrade test stops at each older version, writes rows there and
 * checks them after the remaining scripts have run. The MySQL cases add what that server needs
 * separately: resuming a half-applied version and a UTC session.
 */
#include "backend/internal/database/database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "backend/internal/database/migrate.h"
#include "backend/internal/database/sqlite_conn.h"
#include "backend/internal/database/testing/dialects.h"

namespace kelpo::database {
namespace {

using testing::Dialect;
using testing::TestDatabase;

core::Context Bg() { return core::Context::Background(); }

TEST(OpenTest, NewSQLiteFileInMissingDirectory) {
  TestDatabase t(Dialect::kSQLiteFile);
  config::DatabaseConfig cfg = t.Config();
  // Neither "a" nor "a/b" exists yet, so Open has to create both, and it must separate the path
  // from the "?_busy_timeout=1" options before doing so.
  cfg.dsn = "file:" + t.TempDir() + "/a/b/kelpo.db?_busy_timeout=1";
  core::Result<Database> db = Open(Bg(), cfg);
  ASSERT_TRUE(db.ok()) << db.status().message();
  struct stat st{};
  ASSERT_EQ(stat((t.TempDir() + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  core::Result<Row> mode = db->DB()->QueryRow(Bg(), "PRAGMA journal_mode");
  ASSERT_TRUE(mode.ok());
  EXPECT_EQ(*mode->cols[0], "wal");
  ASSERT_TRUE(Migrate(Bg(), db->DB().get(), "sqlite").ok());
  EXPECT_EQ(*AppliedVersions(Bg(), db->DB().get()), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_TRUE(db->Ping(Bg()).ok());
  db->Close();
  // Closing the pool is final for this object: a later Ping has to report an error instead of
  // quietly opening a new connection.
  EXPECT_FALSE(db->Ping(Bg()).ok());
}

// Names SQLite's URI parser would cut, beside a live writer and after it closed.
TEST(OpenTest, ReadOnlyConnectionsChangeNothingBesideTheFile) {
  TestDatabase t(Dialect::kSQLiteFile);
  for (const std::string name : {"plain.db", "odd?name#1%.db"}) {
    SCOPED_TRACE(name);
    const std::string path = t.TempDir() + "/" + name;
    // A read-only open of a missing path must fail and must not leave an empty file behind,
    // because the writer below is meant to create the database.
    EXPECT_FALSE(OpenSQLiteConnReadOnly(path).ok());
    EXPECT_FALSE(std::filesystem::exists(path));

    config::DatabaseConfig cfg = t.Config();
    cfg.dsn = path;
    core::Result<Database> writer = Open(Bg(), cfg);
    ASSERT_TRUE(writer.ok()) << writer.status().message();
    ASSERT_TRUE(Migrate(Bg(), writer->DB().get(), "sqlite").ok());
    // The live pass has to come first, since closing the writer cannot be undone. While the writer
    // is open the WAL file is present; when the last connection closes, SQLite checkpoints the WAL
    // and removes it.
    for (const bool live : {true, false}) {
      if (!live) writer->Close();
      const bool wal_before = SQLiteWALPresent(path);
      EXPECT_EQ(wal_before, live);
      auto reader = OpenSQLiteConnReadOnly(path);
      ASSERT_TRUE(reader.ok()) << reader.status().message();
      auto rows = (*reader)->Query("SELECT COUNT(*) FROM schema_migrations", {});
      ASSERT_TRUE(rows.ok()) << rows.status().message();
      EXPECT_EQ(*(*rows)[0].cols[0], std::to_string(kLatestSchemaVersion));
      EXPECT_FALSE((*reader)->Exec("DELETE FROM schema_migrations", {}).ok());
      // Destroys the reader's connection before the side files are examined, so that anything its
      // closing creates or deletes is caught as well.
      reader->reset();
      EXPECT_EQ(SQLiteWALPresent(path), wal_before);
      // The shared-memory file exists just as long as the writer does; a reader of the closed
      // database must not leave a new one behind.
      EXPECT_EQ(std::filesystem::exists(path + "-shm"), live);
    }
  }
}

TEST(OpenTest, InMemoryFormsKeepOneDatabase) {
  for (const char* dsn : {":memory:", "file::memory:?cache=shared"}) {
    config::DatabaseConfig cfg{"sqlite", dsn, 10, 0, 1};  // limits that would lose a memory database
    core::Result<Database> db = Open(Bg(), cfg);
    ASSERT_TRUE(db.ok()) << dsn << ": " << db.status().message();
    // SQLite cannot use WAL for an in-memory database, so the journal mode stays "memory" here,
    // unlike the "wal" expected for a file.
    EXPECT_EQ(*db->DB()->QueryRow(Bg(), "PRAGMA journal_mode")->cols[0], "memory");
    ASSERT_TRUE(Migrate(Bg(), db->DB().get(), "sqlite").ok());
    // Later statements see the schema: the pool did not open a second, empty database.
    EXPECT_EQ(AppliedVersions(Bg(), db->DB().get())->size(), static_cast<size_t>(kLatestSchemaVersion)) << dsn;
  }
}

TEST(OpenTest, Failures) {
  // Driver names are compared exactly, so "SQLite" is refused although "sqlite" works, and the
  // message repeats the name as it was given.
  EXPECT_EQ(Open(Bg(), {"SQLite", ":memory:"}).status().message(), "数据库驱动无效：SQLite");
  EXPECT_EQ(Open(Bg(), {"", ""}).status().message(), "数据库驱动无效：");
  // Port 99999 exceeds 65535, so this fails while the DSN is parsed. The next case has a valid DSN
  // and fails later, at the connection, which is why the two prefixes differ.
  const core::Status bad_dsn = Open(Bg(), {"mysql", "u:p@tcp(h:99999)/db"}).status();
  EXPECT_TRUE(bad_dsn.message().starts_with("解析 MySQL 连接信息失败：")) << bad_dsn.message();
  const core::Status refused = Open(Bg(), {"mysql", "u:p@tcp(127.0.0.1:1)/db?timeout=2s"}).status();
  EXPECT_TRUE(refused.message().starts_with("连接数据库失败：")) << refused.message();
  // Directories cannot be created under /proc, which makes the directory step fail even when the
  // test runs as root.
  const core::Status no_dir = Open(Bg(), {"sqlite", "/proc/kelpo-no/such/dir/x.db"}).status();
  EXPECT_FALSE(no_dir.ok());
}

TEST(MigrateTest, ArgumentChecks) {
  // The null pool is reported before the driver name or any SQL is looked at.
  EXPECT_EQ(Migrate(Bg(), nullptr, "sqlite").message(), "数据库连接不能为空");
  core::Result<Database> db = Open(Bg(), {"sqlite", ":memory:"});
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(Migrate(Bg(), db->DB().get(), "postgres").message(), "数据库驱动无效：postgres");
}

TEST(MigrateTest, StatementSplitting) {
  // The blank piece between the two semicolons and the one after the last are dropped, leaving two
  // statements from four pieces.
  EXPECT_EQ(MigrationStatements("  CREATE TABLE a (x INT);\n\n;  ALTER TABLE a ADD COLUMN y INT ;  "),
            (std::vector<std::string>{"CREATE TABLE a (x INT)", "ALTER TABLE a ADD COLUMN y INT"}));
  EXPECT_TRUE(MigrationStatements(" ; ;\n").empty());
}

class MigrateDialectTest : public ::testing::TestWithParam<Dialect> {};

// Each starting version gets a fresh database, so rows and schema from one round cannot affect the
// next. Start 0 merely creates the bookkeeping table, and start 12 checks that an up-to-date
// schema is left alone.
TEST_P(MigrateDialectTest, EveryIntermediateVersionReachesTheLatest) {
  for (int start = 0; start <= kLatestSchemaVersion; ++start) {
    TestDatabase t(GetParam());
    if (t.Failed()) FAIL() << t.FailureReason();
    core::Result<Database> db = Open(Bg(), t.Config());
    ASSERT_TRUE(db.ok()) << db.status().message();
    Pool* pool = db->DB().get();
    const std::string driver = t.Config().driver;
    ASSERT_TRUE(MigrateTo(Bg(), pool, driver, start).ok());
    if (start >= 1) {
      // Data written by the older schema survives the upgrade.
      ASSERT_TRUE(pool->Exec(Bg(), "INSERT INTO domains (id, name, certificate_type, sans_json, status) "
                                   "VALUES (?, ?, ?, ?, ?)",
                             {std::string("d1"), std::string("a.example.com"), std::string("single"),
                              std::string("[\"a.example.com\"]"), std::string("pending")})
                      .ok());
      // An issued domain: the renewal run is to look at its certificate once.
      ASSERT_TRUE(pool->Exec(Bg(), "INSERT INTO domains (id, name, certificate_type, sans_json, status, expires_at) "
                                   "VALUES ('d2', 'b.example.com', 'single', '[]', 'valid', '2026-05-01 00:00:00')")
                      .ok());
    }
    // These starts have the servers table but not yet the validation_command_json column, so the
    // row is written without it. The check after the upgrade expects the new column to be filled
    // with "[]".
    if (start >= 3 && start < 6) {
      ASSERT_TRUE(pool->Exec(Bg(), "INSERT INTO servers (id, name, address, port, username, private_key_ref, "
                                   "host_key_fingerprint, certificate_path, private_key_path, "
                                   "certificate_chain_path, web_server, reload_command_json) VALUES "
                                   "('s1','web','h',22,'u','secret://k','SHA256:x','/a','/b','/c','nginx','[]')")
                      .ok());
    }
    const core::Status s = Migrate(Bg(), pool, driver);
    ASSERT_TRUE(s.ok()) << "from " << start << ": " << s.message();
    EXPECT_EQ(*AppliedVersions(Bg(), pool), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})) << "from " << start;
    if (start >= 1) {
      core::Result<Row> row =
          pool->QueryRow(Bg(), "SELECT auto_renew, acme_environment, dns_provider FROM domains WHERE id = 'd1'");
      ASSERT_TRUE(row.ok());
      EXPECT_EQ(*row->cols[0], "1");
      EXPECT_EQ(*row->cols[1], "staging");
      EXPECT_EQ(*row->cols[2], "");
    }
    if (start >= 3 && start < 6) {
      EXPECT_EQ(*pool->QueryRow(Bg(), "SELECT validation_command_json FROM servers")->cols[0], "[]");
    }
    // Version 10 marks existing issued domains for a recheck. From starts 1 to 9 the rows are
    // there when it runs, and d2 alone is marked because d1 is pending without an expiry. From
    // start 10 on, the rows are inserted after that script has already run, so the check does not
    // apply.
    if (start >= 1 && start < 10) {
      core::Result<Rows> marked = pool->Query(Bg(), "SELECT domain_id, recheck FROM domain_renewal_states");
      ASSERT_TRUE(marked.ok()) << marked.status().message();
      ASSERT_EQ(marked->size(), 1u) << "from " << start;
      EXPECT_EQ(*(*marked)[0].cols[0], "d2");
      EXPECT_EQ(*(*marked)[0].cols[1], "1");
    }
    // A second start applies nothing.
    ASSERT_TRUE(Migrate(Bg(), pool, driver).ok());
    EXPECT_EQ(AppliedVersions(Bg(), pool)->size(), static_cast<size_t>(kLatestSchemaVersion));
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, MigrateDialectTest,
                         ::testing::Values(Dialect::kSQLiteFile, Dialect::kSQLiteMemory, Dialect::kMySQL),
                         testing::DialectName);

// Reproduces a MySQL upgrade that died midway: version 3 is recorded, while part of version 4
// already exists without its version row. Migrate must therefore run version 4 again and step over
// the finished parts.
TEST(MySQLMigrateTest, PartialVersionFourIsCompletedOnTheNextStart) {
  TestDatabase t(Dialect::kMySQL);
  if (t.Failed()) FAIL() << t.FailureReason();
  core::Result<Database> db = Open(Bg(), t.Config());
  ASSERT_TRUE(db.ok()) << db.status().message();
  Pool* pool = db->DB().get();
  ASSERT_TRUE(MigrateTo(Bg(), pool, "mysql", 3).ok());
  // Version 4 stopped after its first column and one index.
  ASSERT_TRUE(pool->Exec(Bg(), "ALTER TABLE tasks ADD COLUMN stage VARCHAR(32) NOT NULL DEFAULT 'queued'").ok());
  ASSERT_TRUE(pool->Exec(Bg(), "CREATE INDEX idx_tasks_status ON tasks (status)").ok());

  // Lower case, backticks and a line break must not hide the match, and the differing column type
  // does not matter because only names are compared.
  EXPECT_TRUE(*ShouldSkipMySQLStatement(Bg(), pool, "alter table `tasks`\n add column `stage` TEXT"));
  EXPECT_FALSE(*ShouldSkipMySQLStatement(Bg(), pool, "ALTER TABLE tasks ADD COLUMN operator_id TEXT"));
  EXPECT_TRUE(*ShouldSkipMySQLStatement(Bg(), pool, "CREATE INDEX idx_tasks_status ON tasks (status)"));
  // Statements other than column additions and plain index creations are not skipped, so they have
  // to tolerate being run twice, as IF NOT EXISTS does.
  EXPECT_FALSE(*ShouldSkipMySQLStatement(Bg(), pool, "CREATE TABLE IF NOT EXISTS x (a INT)"));

  const core::Status s = Migrate(Bg(), pool, "mysql");
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(AppliedVersions(Bg(), pool)->size(), static_cast<size_t>(kLatestSchemaVersion));
  // Uses operator_id, which was absent before Migrate, to show that the rest of version 4 was
  // really applied and not merely recorded.
  EXPECT_TRUE(pool->Exec(Bg(), "INSERT INTO tasks (id, domain_id, task_type, status, message, operator_id, "
                               "idempotency_key) VALUES ('t', 'd', 'x', 'queued', '', 'op', 'k')")
                  .ok());
}

TEST(MySQLMigrateTest, SessionRunsInUTC) {
  TestDatabase t(Dialect::kMySQL);
  if (t.Failed()) FAIL() << t.FailureReason();
  core::Result<Database> db = Open(Bg(), t.Config());
  ASSERT_TRUE(db.ok()) << db.status().message();
  // DATETIME text carries no zone and is read back as UTC, so a session in another zone would
  // shift values the server fills in, such as CURRENT_TIMESTAMP.
  EXPECT_EQ(*db->DB()->QueryRow(Bg(), "SELECT @@session.time_zone")->cols[0], "+00:00");
}

}  // namespace
}  // namespace kelpo::database
