#include "backend/internal/httpapi/login_throttle.h"

#include <gtest/gtest.h>

#include "backend/internal/auth/account.h"
#include "backend/internal/core/fake_env.h"

namespace kelpo::httpapi {
namespace {

TEST(LoginAttemptKey, HostAndNormalisedIdentifier) {
  const struct {
    std::string addr, identifier, want;
  } cases[] = {
      {"10.0.0.5:51000", "Alice ", "10.0.0.5|alice"},
      {"[::1]:443", "ALICE", "::1|alice"},
      {"[2001:DB8::1]:443", "alice", "2001:db8::1|alice"},
      {"10.0.0.5", "alice", "10.0.0.5|alice"},
      {"", "alice", "unknown|alice"},
      // Every spelling the account lookup accepts for one name is one key.
      {"10.0.0.5:1", " alice", "10.0.0.5|alice"},
      {"10.0.0.5:1", "\talice", "10.0.0.5|alice"},
      {"10.0.0.5:1", "\u3000alice", "10.0.0.5|alice"},           // U+3000 ideographic space
      {"10.0.0.5:1", "alice\u00a0\r\n", "10.0.0.5|alice"},          // U+00A0, CR LF
      {"10.0.0.5:1", "\u2003ALICE\u3000", "10.0.0.5|alice"},  // U+2003
      {"10.0.0.5:1", " Alice@Example.COM\t", "10.0.0.5|alice@example.com"},
      // No account can match these; they only must not collapse into a real one.
      {"10.0.0.5:1", "a\nlice", "10.0.0.5|a\nlice"},
      {"10.0.0.5:1", "Al <alice@example.com>", "10.0.0.5|al <alice@example.com>"},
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

TEST(LoginAttemptKey, SameNormalisationAsTheAccountLookup) {
  for (const std::string spelling : {" ops", "\tops", "\u3000ops", "OPS\u3000", "Ops\n"}) {
    auto looked_up = auth::NormalizeIdentifier(spelling);
    ASSERT_TRUE(looked_up.ok()) << spelling;
    EXPECT_EQ(LoginAttemptKey("10.0.0.5:1", spelling), "10.0.0.5|" + *looked_up) << spelling;
  }
}

TEST(SignInThrottle, EverySpellingOfOneAccountSharesItsCount) {
  core::FakeEnv env;
  SignInThrottle throttle(&env);
  const std::vector<std::string> spellings{"ops", " ops", "\tops", "\u3000ops", "OPS "};
  for (const std::string& s : spellings) {
    ASSERT_TRUE(throttle.Allow("10.0.0.5", s)) << s;
    throttle.RecordFailure("10.0.0.5", s);
  }
  for (const std::string& s : spellings) EXPECT_FALSE(throttle.Allow("10.0.0.5", s)) << s;
  EXPECT_TRUE(throttle.Allow("10.0.0.5", "viewer"));  // another account from the same client
  EXPECT_TRUE(throttle.Allow("10.0.0.6", "ops"));     // the same account from another client
  throttle.Succeeded("10.0.0.6", "ops");
  EXPECT_FALSE(throttle.Allow("10.0.0.5", "ops"));  // only that client's record is cleared
}

TEST(SignInThrottle, ClientBudgetSpansIdentifiersAndSurvivesASuccess) {
  core::FakeEnv env;
  SignInThrottle throttle(&env);
  for (int i = 0; i < kLoginClientMaxFailures; ++i) {
    const std::string name = "user" + std::to_string(i);
    ASSERT_TRUE(throttle.Allow("10.0.0.5", name)) << i;
    throttle.RecordFailure("10.0.0.5", name);
    if (i == kLoginClientMaxFailures / 2) throttle.Succeeded("10.0.0.5", "mine");  // an own valid account
  }
  EXPECT_FALSE(throttle.Allow("10.0.0.5", "fresh"));
  EXPECT_FALSE(throttle.Allow("10.0.0.5:4000", "fresh"));  // the port does not make another client
  EXPECT_TRUE(throttle.Allow("10.0.0.6", "fresh"));
  env.Advance(kLoginClientBlock - 1s);
  EXPECT_FALSE(throttle.Allow("10.0.0.5", "fresh"));
  env.Advance(1s);
  EXPECT_TRUE(throttle.Allow("10.0.0.5", "fresh"));
}

TEST(LoginThrottle, FinishedRecordsArePrunedBlockedOnesKept) {
  core::FakeEnv env;
  LoginThrottle throttle(&env);
  for (int i = 0; i < 100; ++i) throttle.RecordFailure("spray" + std::to_string(i));
  for (int i = 1; i < kLoginMaxFailures; ++i) throttle.RecordFailure("late");
  env.Advance(kLoginFailureWindow - 1min);
  throttle.RecordFailure("late");  // blocked one minute before its window ends: the block outlasts it
  EXPECT_EQ(throttle.Size(), 101u);
  env.Advance(1min);  // every window is over
  EXPECT_TRUE(throttle.Allow("someone"));
  EXPECT_EQ(throttle.Size(), 1u);
  EXPECT_FALSE(throttle.Allow("late"));
  env.Advance(kLoginBlock - 1min);  // and now the block as well
  EXPECT_TRUE(throttle.Allow("other"));
  EXPECT_EQ(throttle.Size(), 0u);
}

}  // namespace
}  // namespace kelpo::httpapi
