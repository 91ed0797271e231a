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
  EXPECT_EQ(table.Slide(*token)->expires_at, signed_in + 50min);
  env.Advance(31min);  // idle longer than 30 minutes
  EXPECT_FALSE(table.Find(*token).has_value());

  auto kept = table.Create(Session("u1"), true);
  ASSERT_TRUE(kept.ok());
  const core::TimePoint start = env.Now();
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
  table.InvalidateUser("   ");
  EXPECT_TRUE(table.Find(*a1).has_value());
  table.InvalidateUser(" a ");
  EXPECT_FALSE(table.Find(*a1).has_value());
  EXPECT_FALSE(table.Find(*a2).has_value());
  EXPECT_TRUE(table.Find(*b).has_value());
  table.Remove(*b);
  EXPECT_FALSE(table.Slide(*b).has_value());
}

TEST(LoginAttemptKey, HostAndNormalisedIdentifier) {
  const struct {
    std::string addr, identifier, want;
  } cases[] = {
      {"10.0.0.5:51000", "Alice ", "10.0.0.5|alice"},
      {"[::1]:443", "ALICE", "::1|alice"},
      {"10.0.0.5", "alice", "10.0.0.5|alice"},
      {"", "alice", "unknown|alice"},
  };
  for (const auto& c : cases) EXPECT_EQ(LoginAttemptKey(c.addr, c.identifier), c.want) << c.addr;
}

TEST(LoginThrottle, FifthFailureBlocksFiveMinutesForThatKeyOnly) {
  core::FakeEnv env;
  LoginThrottle throttle(&env);
  const std::string key = LoginAttemptKey("10.0.0.5:1", "alice");
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(throttle.Allow(key));
    throttle.RecordFailure(key);
  }
  EXPECT_TRUE(throttle.Allow(key));  // four failures still allow a fifth try
  throttle.RecordFailure(key);
  EXPECT_FALSE(throttle.Allow(key));
  EXPECT_FALSE(throttle.Allow(LoginAttemptKey("10.0.0.5:2", "ALICE  ")));  // same host and identifier
  EXPECT_TRUE(throttle.Allow(LoginAttemptKey("10.0.0.6:1", "alice")));
  EXPECT_TRUE(throttle.Allow(LoginAttemptKey("10.0.0.5:1", "bob")));
  env.Advance(kLoginBlock);
  EXPECT_TRUE(throttle.Allow(key));
  throttle.RecordFailure(key);  // still inside the window: blocks again
  EXPECT_FALSE(throttle.Allow(key));
  env.Advance(kLoginFailureWindow);
  EXPECT_TRUE(throttle.Allow(key));  // the window ended: the record is dropped
  throttle.RecordFailure(key);
  EXPECT_TRUE(throttle.Allow(key));
}

TEST(LoginThrottle, ClearForgetsFailures) {
  core::FakeEnv env;
  LoginThrottle throttle(&env);
  for (int i = 0; i < 4; ++i) throttle.RecordFailure("k");
  throttle.Clear("k");
  throttle.RecordFailure("k");
  EXPECT_TRUE(throttle.Allow("k"));
}

}  // namespace
}  // namespace kelpo::httpapi
