/*
 * Checks the address parser with a table of texts and expected results, then the stricter
 * plain-address test with single expectations. Accepted rows also pin the returned text, so a
 * change in how quotes or blanks are dropped shows up as a mismatch.
 */
#include <gtest/gtest.h>

#include "backend/internal/config/email.h"

namespace kelpo::config {
namespace {

TEST(ConfigEmailTest, ParseAddrSpec) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"a@b.com", "a@b.com"},
      {"  first.last+tag@sub.example.org  ", "first.last+tag@sub.example.org"},
      {"!#$%&'*+-/=?^_`{|}~@example.com", "!#$%&'*+-/=?^_`{|}~@example.com"},
      {"\"john doe\"@example.com", "john doe@example.com"},
      {"\"a\\\"b\"@example.com", "a\"b@example.com"},
      {"user@[192.0.2.1]", "user@[192.0.2.1]"},
      {"user@[2001:db8::1]", "user@[2001:db8::1]"},
      {"用户@例子.中国", "用户@例子.中国"},
      {"user@[not-an-ip]", nullptr},
      {"\"\"@example.com", nullptr},
      {"Name <a@b.com>", nullptr},
      {"<a@b.com>", nullptr},
      {"a@b.com (comment)", nullptr},
      {"a@b.com, c@d.com", nullptr},
      {"group: a@b.com;", nullptr},
      {".a@b.com", nullptr},
      {"a..b@c.com", nullptr},
      {"a.@b.com", nullptr},
      {"a@b..com", nullptr},
      {"a@", nullptr},
      {"@b.com", nullptr},
      {"ab.com", nullptr},
      {"", nullptr},
      {"a b@c.com", nullptr},
      {"a@b\xff.com", nullptr},
  };
  // Refused rows check only that parsing fails, not which message comes back.
  for (const Case& c : cases) {
    auto r = ParseAddrSpec(c.text);
    if (c.want == nullptr) {
      EXPECT_FALSE(r.ok()) << c.text << " parsed as " << (r.ok() ? *r : "");
    } else {
      // ASSERT leaves the test on failure, so the dereference below runs only on a parsed address.
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.status().message();
      EXPECT_EQ(*r, c.want) << c.text;
    }
  }
}

TEST(ConfigEmailTest, PlainAddressComparesAfterLowerCasing) {
  EXPECT_TRUE(IsPlainEmailAddress("Admin@Example.COM "));
  EXPECT_TRUE(IsPlainEmailAddress("ops@[192.0.2.1]"));
  EXPECT_FALSE(IsPlainEmailAddress(""));
  EXPECT_FALSE(IsPlainEmailAddress("   "));
  // Parses, but the parsed address differs from the text.
  EXPECT_FALSE(IsPlainEmailAddress("\"ops\"@example.com"));
  EXPECT_FALSE(IsPlainEmailAddress("a@ example.com"));
  EXPECT_FALSE(IsPlainEmailAddress("Ops <ops@example.com>"));
}

}  // namespace
}  // namespace kelpo::config
