/*
 * Checks the password rules through exact messages and the character classes through single code
 * points. The table test runs the account variant over accepted and refused passwords, and a
 * shorter test confirms that the administrator variant changes the label. The class test pins the
 * boundary characters on which the rules depend.
 */
#include "backend/internal/passwordpolicy/policy.h"

#include <gtest/gtest.h>

#include "backend/internal/passwordpolicy/unicode_class.h"

namespace kelpo::passwordpolicy {
namespace {

struct Case {
  const char* password;
  const char* username;
  const char* want;  // "" = accepted
};

// Because only the first broken rule is reported, each refused password has to pass the rules
// checked before the one it targets.
TEST(PasswordPolicyTest, AccountPasswordRules) {
  const Case cases[] = {
      {"abcdef12", "operator", ""},
      {"abcdefghij12", "operator", ""},
      {"abc 12!xyz", "operator", ""},                      // spaces and punctuation allowed
      {"abcdefghij123", "operator", "账户密码长度不能超过 12 个字符"},
      {"abc12", "operator", "账户密码长度不能少于 8 个字符"},
      {"abcdefgh", "operator", "账户密码必须同时包含字母和数字"},
      {"12345678", "operator", "账户密码必须同时包含字母和数字"},
      {"Operator12", " OPERATOR12 ", "账户密码不能与用户名相同"},
      {"ÄBCDEFG1", "äbcdefg1", "账户密码不能与用户名相同"},  // case folding beyond ASCII
      {"abcdefg\t1", "operator", "账户密码不能包含控制字符"},
      {"abcdefg\xc2\x85" "1", "operator", "账户密码不能包含控制字符"},  // U+0085 (C1)
      {"密码密码密码密码1", "operator", ""},                 // 9 code points, 25 bytes
      {"密码密码密码密码密码密码1", "operator", "账户密码长度不能超过 12 个字符"},
      {"abcdefg\xd9\xa3", "operator", ""},                  // Arabic-Indic digit three
      {"\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6\xd9\xa7\xd9\xa8", "operator",
       "账户密码必须同时包含字母和数字"},                   // digits only, none ASCII
      {"ñandúes1", "operator", ""},
  };
  for (const Case& c : cases) {
    const core::Status s = ValidateAccountPassword(c.password, c.username);
    // The string conversion compares the text; comparing the bare pointer with a literal would
    // compare addresses.
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(s.ok()) << c.password << ": " << s.message();
    } else {
      EXPECT_EQ(s.message(), c.want) << c.password;
    }
  }
}

TEST(PasswordPolicyTest, AdministratorLabel) {
  // Six characters, two below the minimum.
  EXPECT_EQ(Validate("short1", "admin").message(), "管理员密码长度不能少于 8 个字符");
  EXPECT_EQ(Validate("Admin1234", "admin1234").message(), "管理员密码不能与用户名相同");
  EXPECT_TRUE(Validate("Admin1234", "admin").ok());
}

TEST(UnicodeClassTest, Classes) {
  EXPECT_TRUE(IsUnicodeSpace(0x3000));
  EXPECT_TRUE(IsUnicodeSpace(0xA0));
  EXPECT_FALSE(IsUnicodeSpace(0x200B));  // zero-width space is not white space
  EXPECT_TRUE(IsLetter(U'中'));
  EXPECT_TRUE(IsLetter(0xE9));
  // The Arabic-Indic digit three must count as a digit and not as a letter, or a digits-only
  // password would pass.
  EXPECT_FALSE(IsLetter(0x0663));
  EXPECT_TRUE(IsDecimalDigit(0xFF15));   // full-width five
  EXPECT_FALSE(IsDecimalDigit(0xB2));    // superscript two is not Nd
  // 0xFF cannot start a sequence, so it becomes one U+FFFD between the two letters and three code
  // points result.
  EXPECT_EQ(DecodeUTF8("a\xff" "b").size(), 3u);
}

}  // namespace
}  // namespace kelpo::passwordpolicy
