/*
 * Pins how sessions are created, kept alive and removed, on a fake clock and random source that
 * the tests steer. A test creates sessions, moves the clock with Advance or Set, and then asks
 * Find or Slide whether the token still resolves. Time moves only when a test moves it, so expiry
 * instants are compared exactly.
 */
#include "backend/internal/httpapi/sessions.h"

#include <gtest/gtest.h>

#include "backend/internal/core/fake_env.h"

namespace kelpo::httpapi {
namespace {

AuthSession Session(const std::string& user_id) { return {user_id, "alice", "a@example.com", "admin", "$2a$hash"}; }

TEST(SessionTable, TokenIs64LowercaseHex) {
  core::FakeEnv env;
  SessionTable table(&env);
  auto token = table.Create(Session("u1"), false);
  ASSERT_TRUE(token.ok());
  // 64 hex digits spell 32 bytes.
  EXPECT_EQ(token->size(), 64u);
  EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
  auto other = table.Create(Session("u1"), false);
  ASSERT_TRUE(other.ok());
  EXPECT_NE(*token, *other);
}

TEST(SessionTable, NoRandomnessNoSession) {
  core::FakeEnv env;
  env.FailRandom(true);
  SessionTable table(&env);
  EXPECT_FALSE(table.Create(Session("u1"), false).ok());
}

TEST(SessionTable, WithoutRememberEndsThirtyMinutesAfterSignInHoweverActive) {
  core::FakeEnv env;
  SessionTable table(&env);
  const core::TimePoint signed_in = env.Now();
  auto token = table.Create(Session("u1"), false);
  ASSERT_TRUE(token.ok());
  for (int i = 0; i < 2; ++i) {
    env.Advance(10min);
    ASSERT_TRUE(table.Find(*token).has_value());
    auto slid = table.Slide(*token);
    ASSERT_TRUE(slid.has_value());
    // At minutes 10 and 20 the expiry is still minute 30: without remember, Slide reports the end
    // and does not move it.
    EXPECT_EQ(slid->expires_at, signed_in + 30min);
  }
  env.Advance(10min);  // exactly at the expiry: gone
  EXPECT_FALSE(table.Find(*token).has_value());
  env.Set(signed_in);  // and removed, not just hidden
  EXPECT_FALSE(table.Find(*token).has_value());
}

TEST(SessionTable, RememberSlidesUpToFourteenDays) {
  core::FakeEnv env;
  SessionTable table(&env);
  const core::TimePoint signed_in = env.Now();
  auto token = table.Create(Session("u1"), true);
  ASSERT_TRUE(token.ok());
  env.Advance(20min);
  ASSERT_TRUE(table.Find(*token).has_value());
  // Slid at minute 20, the session ends 30 minutes later, at minute 50; the next step reaches
  // minute 51.
  EXPECT_EQ(table.Slide(*token)->expires_at, signed_in + 50min);
  env.Advance(31min);  // idle longer than 30 minutes
  EXPECT_FALSE(table.Find(*token).has_value());

  auto kept = table.Create(Session("u1"), true);
  ASSERT_TRUE(kept.ok());
  const core::TimePoint start = env.Now();
  // 14 days are 20160 minutes, so the loop stops at 20140. The last Slide would give 20170 and is
  // capped at 20160.
  while (env.Now() < start + 14 * 24h - 20min) {
    env.Advance(20min);
    ASSERT_TRUE(table.Find(*kept).has_value());
    table.Slide(*kept);
  }
  EXPECT_EQ(table.Find(*kept)->expires_at, start + 14 * 24h);
  env.Set(start + 14 * 24h);
  EXPECT_FALSE(table.Find(*kept).has_value());
}

TEST(SessionTable, InvalidateUserRemovesOnlyThatUser) {
  core::FakeEnv env;
  SessionTable table(&env);
  auto a1 = table.Create(Session("a"), false);
  auto a2 = table.Create(Session("a"), true);
  auto b = table.Create(Session("b"), false);
  ASSERT_TRUE(a1.ok() && a2.ok() && b.ok());
  // A blank id matches nobody, while " a " is trimmed and ends both sessions of "a".
  table.InvalidateUser("   ");
  EXPECT_TRUE(table.Find(*a1).has_value());
  table.InvalidateUser(" a ");
  EXPECT_FALSE(table.Find(*a1).has_value());
  EXPECT_FALSE(table.Find(*a2).has_value());
  EXPECT_TRUE(table.Find(*b).has_value());
  table.Remove(*b);
  EXPECT_FALSE(table.Slide(*b).has_value());
}

}  // namespace
}  // namespace kelpo::httpapi
