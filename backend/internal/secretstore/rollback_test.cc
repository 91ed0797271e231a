/*
 * Runs DeleteEach with an already cancelled caller context against a recording deleter, once for
 * each MissingSecret setting, then checks that blank input causes no deletion.
 */
#include "backend/internal/secretstore/rollback.h"

#include <gtest/gtest.h>

namespace kelpo::secretstore {
namespace {

using namespace std::chrono_literals;

// Records each deletion and whether its context was still live; "gone"
// names no secret and "broken" cannot be deleted.
class RecordingDeleter : public Deleter {
 public:
  core::Status Delete(const core::Context& ctx, const std::string& reference) override {
    // The suffix makes the comparison of calls fail if DeleteEach hands on the cancelled context
    // instead of a live one.
    calls.push_back(reference + (ctx.Done() ? " (ended)" : ""));
    if (reference == "gone") return core::Status::Error("条目不存在", core::ErrorKind::kNotFound);
    if (reference == "broken") return core::Status::Error("磁盘已满");
    return core::Status();
  }
  std::vector<std::string> calls;
};

TEST(DeleteEach, EveryDistinctReferenceOnceToTheEndAfterTheCallerWasCancelled) {
  const struct {
    const char* name;
    MissingSecret missing;
    std::vector<std::string> failures;
  } cases[] = {
      {"missing is undone", MissingSecret::kUndone, {"回滚敏感凭据 broken 失败：磁盘已满"}},
      {"missing fails", MissingSecret::kFailure,
       {"回滚敏感凭据 gone 失败：条目不存在", "回滚敏感凭据 broken 失败：磁盘已满"}},
  };
  for (const auto& c : cases) {
    auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
    cancel();
    RecordingDeleter deleter;
    std::vector<std::string> before;
    // Eight inputs become four deletions: " a " and "a" merge, the two blank ones drop out and the
    // second "gone" is a repeat. "b" after "broken" shows that a failure does not end the loop.
    const std::vector<std::string> failures =
        DeleteEach(ctx, deleter, {" a ", "a", "", "  ", "gone", "broken", "b", "gone"}, 1min, c.missing,
                   [&before](const std::string& ref) { before.push_back(ref); });
    EXPECT_EQ(deleter.calls, (std::vector<std::string>{"a", "gone", "broken", "b"})) << c.name;
    EXPECT_EQ(before, (std::vector<std::string>{"a", "gone", "broken", "b"})) << c.name;
    EXPECT_EQ(failures, c.failures) << c.name;
  }
  RecordingDeleter idle;
  // Under kFailure a missing secret would be reported, so an empty result confirms that blanks are
  // dropped first.
  EXPECT_TRUE(DeleteEach(core::Context::Background(), idle, {"", " "}, 1min, MissingSecret::kFailure).empty());
  EXPECT_TRUE(idle.calls.empty());
}

}  // namespace
}  // namespace kelpo::secretstore
