/*
 * Pins down the edge cases of the text and path helpers: multi-byte white space, cuts inside a
 * UTF-8 sequence, and ".." at or above the start of a path.
 */
#include <gtest/gtest.h>

#include "backend/internal/core/paths.h"
#include "backend/internal/core/text.h"

namespace kelpo::core {
namespace {

TEST(Text, TrimSpaceHandlesUnicodeSpaces) {
  EXPECT_EQ(TrimSpace(" \t a b \n"), "a b");
  EXPECT_EQ(TrimSpace("\u3000值\u00a0"), "值");
  EXPECT_TRUE(IsBlank(" \r\n"));
  // Two three-byte characters and two ASCII letters: eight bytes, four code points.
  EXPECT_EQ(RuneCount("密码ab"), 4u);
}

TEST(Text, UTF8PrefixNeverCutsASequence) {
  const struct {
    std::string_view in;
    size_t max;
    std::string_view want;
  } cases[] = {
      {"abc", 5, "abc"}, {"abc", 2, "ab"},  {"密码", 6, "密码"}, {"密码", 5, "密"},
      {"密码", 4, "密"}, {"密码", 3, "密"}, {"密码", 2, ""},     {"a😀", 4, "a"},
  };
  // The input and limit are printed on failure, since the cases share one line.
  for (const auto& c : cases) EXPECT_EQ(UTF8Prefix(c.in, c.max), c.want) << c.in << " " << c.max;
}

// Rooted paths drop a ".." that would climb above "/", while relative ones keep it: "a/../.."
// gives "..".
TEST(Paths, CleanLikeGo) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {{"", "."},         {"/", "/"},           {"a//b/./c/", "a/b/c"}, {"/../a", "/a"},
               {"../a/..", ".."}, {"/a/b/../../..", "/"}, {"a/../..", ".."},   {"./..data", "..data"}};
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
  EXPECT_EQ(JoinPath({"/base", "Kelpo", "config"}), "/base/Kelpo/config");
  EXPECT_EQ(DirName("/a/b/c.json"), "/a/b");
  EXPECT_EQ(BaseName("/a/b/c.json"), "c.json");
}

}  // namespace
}  // namespace kelpo::core
