/*
 * Checks the form parser with a table of bodies and the maps they must give, then with bodies it
 * must refuse whole.
 */
#include "backend/internal/httpapi/form.h"

#include <gtest/gtest.h>

namespace kelpo::httpapi {
namespace {

// In "flag&&empty=&=v" the empty pair between the ampersands is skipped, while a missing value, an
// empty value and an empty name are kept.
TEST(ParseFormTest, DecodesFirstValues) {
  const struct {
    std::string body;
    Form want;
  } cases[] = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=first&a=second", {{"a", "first"}}},
      {"note=hello+world%21&%E5%AF%86=%E7%A0%81", {{"note", "hello world!"}, {"密", "码"}}},
      {"plus=%2B&amp=%26&eq=a%3Db", {{"plus", "+"}, {"amp", "&"}, {"eq", "a=b"}}},
      {"flag&&empty=&=v", {{"flag", ""}, {"empty", ""}, {"", "v"}}},
      {"a=x=y", {{"a", "x=y"}}},
  };
  for (const auto& c : cases) {
    auto got = ParseForm(c.body);
    ASSERT_TRUE(got.ok()) << c.body;
    EXPECT_EQ(*got, c.want) << c.body;
  }
}

TEST(ParseFormTest, RefusesMalformedEscapes) {
  for (const std::string body : {"a=%", "a=%4", "a=%zz", "%g1=b", "ok=1&bad=%2", "a=1%"}) {
    EXPECT_FALSE(ParseForm(body).ok()) << body;
  }
}

}  // namespace
}  // namespace kelpo::httpapi
