/*
 * Checks that encoding and decoding undo each other for every tail length, and which characters
 * the decoder skips or refuses.
 */
#include "backend/internal/secretstore/base64.h"

#include <gtest/gtest.h>

namespace kelpo::secretstore {
namespace {

TEST(Base64, RoundTripsEveryTailLength) {
  // The explicit length keeps the leading zero byte, at which a plain C string would end, and
  // takes in the literal's terminating zero as the eleventh byte.
  const std::string bytes = std::string("\x00\xff\x10 hello\xfe", 11);
  for (size_t n = 0; n <= bytes.size(); ++n) {
    const std::string in = bytes.substr(0, n);
    const std::string text = EncodeRawStd(in);
    EXPECT_EQ(text.find('='), std::string::npos);
    auto back = DecodeRawStd(text);
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(*back, in);
  }
  EXPECT_EQ(EncodeRawStd("foob"), "Zm9vYg");
}

TEST(Base64, DecodeSkipsLineBreaksOnlyAndRefusesPaddingAndSpaces) {
  EXPECT_EQ(*DecodeRawStd("Zm9v\r\nYg\n"), "foob");
  EXPECT_FALSE(DecodeRawStd("Zm9vYg==").ok());
  EXPECT_FALSE(DecodeRawStd("Zm9vYg ").ok());
  EXPECT_FALSE(DecodeRawStd("Zm9vY").ok());  // a lone 6-bit group holds no byte
  EXPECT_FALSE(DecodeRawStd("Zm9-").ok());   // URL-safe alphabet is not accepted
}

}  // namespace
}  // namespace kelpo::secretstore
