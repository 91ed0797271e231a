/*
 * Exercises password digests, login identifiers, sign-in and the user record's rules without a
 * database or server. FakeEnv stands in for the random source, so a failing source can be
 * simulated as well. The digest tests use fresh digests and fixed vectors, while the account and
 * user tests mostly walk tables of inputs with the expected value or message. Several expectations
 * compare exact message text, so rewording a message in the code means changing it here too.
 */
#include <gtest/gtest.h>

#include "backend/internal/auth/account.h"
#include "backend/internal/auth/bcrypt.h"
#include "backend/internal/auth/user.h"
#include "backend/internal/core/fake_env.h"

namespace kelpo::auth {
namespace {

// The expected 60 characters are the 7 of "$2b$10$" plus 53 of salt and hash. The last check has
// one trailing space, which must count as a different password.
TEST(BcryptTest, HashesWithCurrentPrefixAndVerifies) {
  core::FakeEnv env;
  const core::Result<std::string> digest = HashPassword("Secret123", &env);
  ASSERT_TRUE(digest.ok()) << digest.status().message();
  EXPECT_EQ(digest->substr(0, 7), "$2b$10$");
  EXPECT_EQ(digest->size(), 60u);
  EXPECT_TRUE(IsBcryptDigest(*digest));
  EXPECT_TRUE(CheckPassword(*digest, "Secret123"));
  EXPECT_FALSE(CheckPassword(*digest, "Secret124"));
  EXPECT_FALSE(CheckPassword(*digest, "Secret123 "));
}

TEST(BcryptTest, RandomFailureIsReported) {
  core::FakeEnv env;
  // With the random source failing there is no salt, and HashPassword must return the error
  // instead of hashing with the zero-filled buffer.
  env.FailRandom(true);
  EXPECT_FALSE(HashPassword("Secret123", &env).ok());
}

TEST(BcryptTest, ForeignPrefixesVerify) {
  // Published vectors written by other bcrypt implementations.
  EXPECT_TRUE(CheckPassword("$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"));
  // The refused twins of these vectors differ from the accepted passwords in a single character,
  // so a comparison that ignored the end or the letter case would show up.
  EXPECT_FALSE(CheckPassword("$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*V"));
  EXPECT_TRUE(CheckPassword("$2y$10$.vGA1O9wmRjrwAVXD98HNOgsNpDczlqm3Jq7KnEd1rVAGv3Fykk1a", "rasmuslerdorf"));
  EXPECT_FALSE(CheckPassword("$2y$10$.vGA1O9wmRjrwAVXD98HNOgsNpDczlqm3Jq7KnEd1rVAGv3Fykk1a", "rasmuslerdorF"));
}

TEST(BcryptTest, DigestShape) {
  EXPECT_TRUE(IsBcryptDigest("$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"));
  EXPECT_FALSE(IsBcryptDigest(""));
  EXPECT_FALSE(IsBcryptDigest("plain-text-password"));
  EXPECT_FALSE(IsBcryptDigest("$2a$03$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"));  // cost 3
  // One character short of the vector above: 52 characters follow the cost instead of 53.
  EXPECT_FALSE(IsBcryptDigest("$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOe"));   // short
  // A digest of another scheme is turned away by the shape check, before any hashing takes place.
  EXPECT_FALSE(CheckPassword("$1$abc$def", "x"));
}

TEST(AccountTest, NormalizeIdentifier) {
  struct Case {
    const char* in;
    const char* want;  // nullptr = refused
  } cases[] = {
      {"  Operator ", "operator"},
      {"Ops@Example.COM", "ops@example.com"},
      {"first.last+tag@mail.example.com", "first.last+tag@mail.example.com"},
      {"", nullptr},
      {"   ", nullptr},
      {"a\nb", nullptr},
      {"Ops <ops@example.com>", nullptr},
      {"<ops@example.com>", nullptr},
      {"a@b@example.com", nullptr},
      {"@example.com", nullptr},
      {"ops@", nullptr},
      {"ops..x@example.com", nullptr},
      {"\"ops\"@example.com", nullptr},
      {"ops @example.com", nullptr},
  };
  for (const Case& c : cases) {
    const core::Result<std::string> got = NormalizeIdentifier(c.in);
    if (c.want == nullptr) {
      ASSERT_FALSE(got.ok()) << c.in;
      // Checks which error came back and not merely that one did, since callers tell these errors
      // apart with Contains.
      EXPECT_TRUE(got.status().Contains(ErrInvalidIdentifier())) << c.in;
    } else {
      ASSERT_TRUE(got.ok()) << c.in;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(AccountTest, IsMatch) {
  EXPECT_TRUE(IsMatch("OPERATOR", " operator ", ""));
  EXPECT_TRUE(IsMatch("Ops@Example.com", "operator", " OPS@example.com"));
  // An empty identifier must not match the empty e-mail of an account that has none.
  EXPECT_FALSE(IsMatch("", "operator", ""));
  EXPECT_FALSE(IsMatch("other", "operator", ""));
  // The address inside the angle brackets is the right one, but the identifier as a whole is
  // refused before any comparison.
  EXPECT_FALSE(IsMatch("ops <ops@example.com>", "operator", "ops@example.com"));
}

TEST(AccountTest, AuthenticateAccount) {
  core::FakeEnv env;
  const std::string digest = *HashPassword("Secret123", &env);
  // The identifier differs in case and the stored fields carry spaces, so this call covers both
  // the loose match and the trimming of the returned account.
  const auto ok = AuthenticateAccount("ADMIN", "Secret123", " admin ", " a@example.com ", digest, "super_admin");
  ASSERT_TRUE(ok.ok()) << ok.status().message();
  EXPECT_EQ(ok->username, "admin");
  EXPECT_EQ(ok->email, "a@example.com");
  EXPECT_EQ(ok->role, "super_admin");
  EXPECT_TRUE(AuthenticateAccount("a@example.com", "Secret123", "admin", "a@example.com", digest, "admin").ok());

  struct Case {
    const char* identifier;
    std::string password;
  } refused[] = {
      {"nobody", "Secret123"},           // unknown account
      {"admin", "Secret124"},            // wrong password
      {"admin", " Secret123"},           // the password is not trimmed
      {"admin", "   "},                  // blank
      {"admin", std::string(257, 'a')},  // over 256 bytes
  };
  for (const Case& c : refused) {
    // The five reasons for refusal must be indistinguishable, hence the same error and the same
    // text for each row.
    const auto got = AuthenticateAccount(c.identifier, c.password, "admin", "", digest, "admin");
    ASSERT_FALSE(got.ok()) << c.identifier;
    EXPECT_TRUE(got.status().Contains(ErrInvalidCredentials()));
    EXPECT_EQ(got.status().message(), "账号或密码错误");
  }
}

TEST(UserTest, NormalizeAndValidate) {
  const std::string digest = "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
  // The two time fields are left at their defaults. The padding and capitals in the others are
  // what NormalizeUser has to remove.
  const User base{" id-1 ", "  Operator ", " Ops@Example.com ", digest, " USER ", " Active "};
  const User n = NormalizeUser(base);
  EXPECT_EQ(n.id, "id-1");
  EXPECT_EQ(n.username, "operator");
  EXPECT_EQ(n.email, "ops@example.com");
  EXPECT_EQ(n.role, "user");
  EXPECT_EQ(n.status, "active");
  EXPECT_TRUE(ValidateUser(n).ok());

  // ValidateUser reports only the first broken rule, so an edit must leave the earlier rules
  // satisfied. "a@b" is three bytes long, passes the length rule and so reaches the "@" rule.
  struct Case {
    std::function<void(User&)> edit;
    const char* want;
  } cases[] = {
      {[](User& u) { u.id = ""; }, "用户 ID 不能为空"},
      {[](User& u) { u.username = "ab"; }, "用户名长度必须为 3 到 64 个字符"},
      {[](User& u) { u.username = std::string(65, 'a'); }, "用户名长度必须为 3 到 64 个字符"},
      {[](User& u) { u.username = "a@b"; }, "用户名格式无效"},
      {[](User& u) { u.username = "op\tx"; }, "用户名不能包含空格或控制字符"},
      {[](User& u) { u.username = "op\u3000x"; }, "用户名不能包含空格或控制字符"},
      {[](User& u) { u.username = "kelpo"; u.role = "super_admin"; }, "用户名为系统保留名称"},
      {[](User& u) { u.username = "admin"; u.role = "admin"; }, "用户名为系统保留名称"},
      {[](User& u) { u.email = "not-an-address"; }, "邮箱格式无效"},
      {[](User& u) { u.email = "a@b@c.com"; }, "邮箱格式无效"},
      {[](User& u) { u.password_hash = "secret"; }, "密码摘要无效"},
      {[](User& u) { u.role = "owner"; }, "用户角色无效：owner"},
      {[](User& u) { u.status = "locked"; }, "用户状态无效：locked"},
  };
  for (const Case& c : cases) {
    // A new copy for each row keeps one edit from leaking into the next.
    User u = n;
    c.edit(u);
    EXPECT_EQ(ValidateUser(u).message(), c.want);
  }
  User boundary = n;
  boundary.username = "abc";
  EXPECT_TRUE(ValidateUser(boundary).ok());
  // 3 and 64 are the inclusive limits; the table above holds their refused neighbours 2 and 65.
  boundary.username = std::string(64, 'a');
  EXPECT_TRUE(ValidateUser(boundary).ok());
  // The single exception to the reserved names: "admin" passes with the super administrator role,
  // while the table refuses it with the role "admin".
  boundary.username = "admin";
  boundary.role = "super_admin";
  EXPECT_TRUE(ValidateUser(boundary).ok());
}

TEST(UserTest, JsonLeavesOutDigest) {
  // The conversion does not validate, so a made-up digest is enough to show that the field is left
  // out, while an empty e-mail stays in as "".
  const nlohmann::json j = User{"id", "op", "", "$2b$secret", "user", "active"};
  EXPECT_FALSE(j.contains("password_hash"));
  EXPECT_EQ(j.at("username"), "op");
  EXPECT_EQ(j.at("email"), "");
}

}  // namespace
}  // namespace kelpo::auth
