/*
 * Pins the exact quoted line for ordinary, quote-bearing and shell-active arguments, and the exact
 * error messages for refused ones.
 */
#include "backend/internal/deployment/command_line.h"

#include <gtest/gtest.h>

namespace kelpo::deployment {
namespace {

TEST(RemoteCommandLineTest, QuotesEveryElement) {
  // In the last case each of the two quotes becomes four characters, which with the outer pair
  // makes ten.
  struct Case {
    std::vector<std::string> argv;
    const char* want;
  } cases[] = {
      {{"nginx", "-t"}, "'nginx' '-t'"},
      {{"echo", "it's"}, "'echo' 'it'\\''s'"},
      {{"echo", "a b", "$(id)", "`id`;rm -rf /", "\"x\""}, "'echo' 'a b' '$(id)' '`id`;rm -rf /' '\"x\"'"},
      {{"printf", "''"}, "'printf' ''\\'''\\'''"},
  };
  for (const auto& c : cases) {
    const auto line = RemoteCommandLine(c.argv);
    ASSERT_TRUE(line.ok()) << line.status().message();
    EXPECT_EQ(*line, c.want);
  }
}

TEST(RemoteCommandLineTest, RefusesEmptyAndBrokenArguments) {
  EXPECT_EQ(RemoteCommandLine({}).status().message(), "远程命令不能为空");
  // The NUL case passes its length, since construction from a plain literal would stop at "a".
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {"nginx", ""}, {" "}, {"nginx", "-t\n"}, {"a\rb"}, {std::string("a\0b", 3)}}) {
    EXPECT_EQ(RemoteCommandLine(argv).status().message(), "远程命令参数无效");
  }
}

}  // namespace
}  // namespace kelpo::deployment
