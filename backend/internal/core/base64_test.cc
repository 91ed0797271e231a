/*
 * Checks the three Base64 forms by round trips, fixed vectors and input that has to be refused.
 * The refusals sit in a table with a reason for each, which is printed when a case fails.
 */
#include "backend/internal/core/base64.h"

#include <gtest/gtest.h>

namespace kelpo::core {
namespace {

TEST(Base64, EveryFormRoundTripsEveryTailLength) {
  // The explicit length keeps the leading zero byte and takes in the literal's closing null as the
  // twelfth byte.
  const std::string bytes = std::string("\x00\xff\x10 hello\xfe\xfb", 12);
  for (size_t n = 0; n <= bytes.size(); ++n) {
    const std::string in = bytes.substr(0, n);
    EXPECT_EQ(*Base64Decode(Base64Encode(in)), in);
    EXPECT_EQ(*Base64RawDecode(Base64RawEncode(in)), in);
    EXPECT_EQ(*Base64URLDecode(Base64URLEncode(in)), in);
    EXPECT_EQ(Base64RawEncode(in).find('='), std::string::npos);
  }
}

TEST(Base64, KnownVectorsOfRfc4648) {
  // The input grows by a byte each time, so the padding runs through none, two and one signs.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : cases) EXPECT_EQ(Base64Encode(plain), encoded);
  // 0xfb 0xff splits into 62, 63 and 60, so both symbols that differ between the alphabets appear.
  EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(Base64RawEncode("\xfb\xff"), "+/8");
}

TEST(Base64, DecodersRefuseForeignInput) {
  EXPECT_EQ(*Base64RawDecode("Zm9v\r\nYg\n"), "foob");  // stored values may be wrapped
  // "Zm9vY===" has 8 characters and passes the length test; it fails because one sign is left
  // after two are stripped.
  const std::pair<Result<std::string>, const char*> refused[] = {
      {Base64RawDecode("Zm9vYg=="), "padding in raw form"},
      {Base64RawDecode("Zm9vYg "), "space"},
      {Base64RawDecode("Zm9vY"), "dangling 6-bit group"},
      {Base64RawDecode("Zm9-"), "URL alphabet in standard form"},
      {Base64URLDecode("Zm9+"), "standard alphabet in URL form"},
      {Base64Decode("Zm9vYg"), "missing padding"},
      {Base64Decode("Zm9vY==="), "too much padding"},
      {Base64Decode("Zm=vYg=="), "padding inside"},
  };
  for (const auto& [result, why] : refused) {
    EXPECT_FALSE(result.ok()) << why;
    if (!result.ok()) {
      EXPECT_TRUE(result.status().Has(ErrorKind::kInvalidArgument)) << why;
    }
  }
}

}  // namespace
}  // namespace kelpo::core
