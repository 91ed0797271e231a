/*
 * Checks DSN parsing and formatting with accepted forms, compared field by field, and a list of
 * strings that must fail.
 */
#include "backend/internal/database/mysql_dsn.h"

#include <gtest/gtest.h>

namespace kelpo::database {
namespace {

TEST(MySQLDSNTest, ParsesFamiliarForm) {
  const auto o = ParseMySQLDSN("kelpo:p@ss:w@rd@tcp(db.example.com:3307)/kelpo?charset=utf8mb4&parseTime=False&loc=Local&timeout=5s");
  ASSERT_TRUE(o.ok()) << o.status().message();
  EXPECT_EQ(o->user, "kelpo");
  EXPECT_EQ(o->password, "p@ss:w@rd");
  EXPECT_EQ(o->host, "db.example.com");
  EXPECT_EQ(o->port, 3307u);
  EXPECT_EQ(o->dbname, "kelpo");
  EXPECT_EQ(o->charset, "utf8mb4");
  EXPECT_EQ(o->connect_timeout_secs, 5u);
  EXPECT_TRUE(o->parse_time);  // forced on
  EXPECT_EQ(o->loc, "UTC");    // forced
  // The forced time options replace False and Local, and the five-second timeout is not part of
  // the text.
  EXPECT_EQ(FormatMySQLDSN(*o), "kelpo:p@ss:w@rd@tcp(db.example.com:3307)/kelpo?parseTime=true&loc=UTC&charset=utf8mb4");
}

TEST(MySQLDSNTest, Forms) {
  auto o = ParseMySQLDSN("root@unix(/run/mysqld/mysqld.sock)/app");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->net, "unix");
  EXPECT_EQ(o->socket, "/run/mysqld/mysqld.sock");
  // Neither credentials nor an address are given, so the defaults must show.
  o = ParseMySQLDSN("/app");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->host, "127.0.0.1");
  EXPECT_EQ(o->port, 3306u);
  o = ParseMySQLDSN("u:p@tcp([::1]:3310)/app");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->host, "::1");
  EXPECT_EQ(o->port, 3310u);
  // In order: no slash, port too high, missing bracket, unknown network, bad duration, unknown
  // key, and a parameter without a value.
  for (const char* bad : {"no-slash", "u:p@tcp(host:99999)/db", "u:p@tcp(host/db", "u@pipe(x)/db",
                          "u:p@tcp(h:1)/db?timeout=abc", "u:p@tcp(h:1)/db?unknownOption=1", "u:p@tcp(h:1)/db?x"}) {
    EXPECT_FALSE(ParseMySQLDSN(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace kelpo::database
