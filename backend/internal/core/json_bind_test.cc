#include "backend/internal/core/json_bind.h"

#include <gtest/gtest.h>

namespace kelpo::core {
namespace {

TEST(DecodeSingleJSON, OneValueOnly) {
  EXPECT_TRUE(DecodeSingleJSON("{\"a\":1}  \n", 0).ok());
  EXPECT_EQ(DecodeSingleJSON("{\"a\":1}{\"a\":2}", 0).status().message(), "请求体包含多段 JSON 数据");
  EXPECT_EQ(DecodeSingleJSON("1 2", 0).status().message(), "请求体包含多段 JSON 数据");
  auto broken_tail = DecodeSingleJSON("{} {", 0);
  ASSERT_FALSE(broken_tail.ok());
  EXPECT_NE(broken_tail.status().message(), "请求体包含多段 JSON 数据");
  EXPECT_FALSE(DecodeSingleJSON("", 0).ok());
  EXPECT_FALSE(DecodeSingleJSON("   ", 0).ok());
  EXPECT_FALSE(DecodeSingleJSON("{\"a\":", 0).ok());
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
  auto wrong = StrictObject::From(Json::parse(R"({"n":"1"})"));
  EXPECT_FALSE(wrong->Int("n", &n).Finish().ok());
  EXPECT_FALSE(StrictObject::From(Json::parse("[1]")).ok());
}

}  // namespace
}  // namespace kelpo::core
