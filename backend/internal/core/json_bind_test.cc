/*
 * Tests the decoder's single-value rule and the strict object reader. The first test covers
 * trailing data, blank input, the byte limit and the wording of errors. The others bind small
 * objects through chained readers and check the status from Finish along with the fields,
 * including integers at and beyond the ends of int64.
 */
#include "backend/internal/core/json_bind.h"

#include <gtest/gtest.h>

#include <limits>

namespace kelpo::core {
namespace {

TEST(DecodeSingleJSON, OneValueOnly) {
  // Trailing whitespace is not a second value, and limit 0 turns the size check off.
  EXPECT_TRUE(DecodeSingleJSON("{\"a\":1}  \n", 0).ok());
  EXPECT_EQ(DecodeSingleJSON("{\"a\":1}{\"a\":2}", 0).status().message(), "请求体包含多段 JSON 数据");
  EXPECT_EQ(DecodeSingleJSON("1 2", 0).status().message(), "请求体包含多段 JSON 数据");
  // The tail "{" is incomplete, so its own syntax error is expected instead of the "multiple" one.
  auto broken_tail = DecodeSingleJSON("{} {", 0);
  ASSERT_FALSE(broken_tail.ok());
  EXPECT_NE(broken_tail.status().message(), "请求体包含多段 JSON 数据");
  // Our own words, never the library's English.
  EXPECT_EQ(DecodeSingleJSON("{\"a\":}", 0).status().message(), "JSON 语法错误（第 6 字节附近）");
  EXPECT_EQ(DecodeSingleJSON("  ", 0).status().message(), "JSON 数据为空");
  EXPECT_EQ(JSONError(std::runtime_error("x")).message(), "JSON 数据无效");
  try {
    (void)Json::parse("[1]").at(0).get<std::string>();
  } catch (const Json::exception& e) {
    EXPECT_EQ(JSONError(e).message(), "JSON 值的类型不符合要求");
  }
  // The byte 0xff cannot occur in UTF-8, so dump() throws, while merely storing the string does
  // not.
  try {
    (void)Json(std::string("\xff")).dump();
  } catch (const Json::exception& e) {
    EXPECT_EQ(JSONError(e).message(), "文本含有无效的 UTF-8 字节");
  }
  EXPECT_FALSE(DecodeSingleJSON("", 0).ok());
  EXPECT_FALSE(DecodeSingleJSON("   ", 0).ok());
  EXPECT_FALSE(DecodeSingleJSON("{\"a\":", 0).ok());
  // The body is 16 bytes long: refused at limit 8 and accepted below at 16, since the limit is
  // inclusive.
  EXPECT_FALSE(DecodeSingleJSON("{\"a\":\"xxxxxxxx\"}", 8).ok());
  EXPECT_TRUE(DecodeSingleJSON("{\"a\":\"xxxxxxxx\"}", 16).ok());
}

TEST(StrictObject, RefusesUnknownKeysAndWrongTypes) {
  std::string name;
  int64_t n = 7;
  bool flag = false;
  auto obj = StrictObject::From(Json::parse(R"({"name":"x","n":null,"flag":true})"));
  ASSERT_TRUE(obj.ok());
  EXPECT_TRUE(obj->Text("name", &name).Int("n", &n).Bool("flag", &flag).Finish().ok());
  EXPECT_EQ(name, "x");
  EXPECT_EQ(n, 7);  // null leaves the field unchanged
  EXPECT_TRUE(flag);

  auto extra = StrictObject::From(Json::parse(R"({"name":"x","extra":1})"));
  EXPECT_EQ(extra->Text("name", &name).Finish().message(), "json: unknown field \"extra\"");
  // A quoted number is still text; Int does not convert it.
  auto wrong = StrictObject::From(Json::parse(R"({"n":"1"})"));
  EXPECT_FALSE(wrong->Int("n", &n).Finish().ok());
  // An array is refused by From itself, before any member is read.
  EXPECT_FALSE(StrictObject::From(Json::parse("[1]")).ok());
}

// Numbers beyond int64 are refused, never wrapped or cast out of range.
TEST(StrictObject, IntegersOutsideInt64AreTypeErrors) {
  // `want` matters only where `ok` is true. 9223372036854775808 is one above the int64 maximum and
  // arrives as an unsigned number, while -1e19 arrives as a float below the minimum.
  const struct {
    const char* body;
    bool ok;
    int64_t want;
  } cases[] = {
      {R"({"n": 443})", true, 443},
      {R"({"n": 1e3})", true, 1000},
      {R"({"n": -9223372036854775808})", true, std::numeric_limits<int64_t>::min()},
      {R"({"n": 9223372036854775807})", true, std::numeric_limits<int64_t>::max()},
      {R"({"n": 9223372036854775808})", false, 0},
      {R"({"n": 18446744073709551615})", false, 0},
      {R"({"n": 4.43111e+104})", false, 0},
      {R"({"n": -1e19})", false, 0},
      {R"({"n": 1.5})", false, 0},
      {R"({"ids": [1, 18446744073709551615]})", false, 0},
  };
  for (const auto& c : cases) {
    int64_t n = 0;
    std::vector<int64_t> ids;
    auto obj = StrictObject::From(Json::parse(c.body));
    ASSERT_TRUE(obj.ok());
    // One chain serves both kinds of body: the reader whose key is absent leaves its field alone
    // and reports nothing.
    const Status s = obj->Int("n", &n).IntList("ids", &ids).Finish();
    EXPECT_EQ(s.ok(), c.ok) << c.body << ": " << s.message();
    if (c.ok) {
      EXPECT_EQ(n, c.want) << c.body;
    }
  }
}

}  // namespace
}  // namespace kelpo::core
