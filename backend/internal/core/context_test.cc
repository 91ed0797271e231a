/*
 * Checks how cancellation, deadlines and values pass down a tree of contexts. Contexts are derived
 * from Background() and ended by a cancel function, a deadline or the destructor of a
 * CleanupContext; Err(), Done() and WaitFor() then tell the outcome. Time is real here, and the
 * 10s waits are upper bounds that an ending context cuts short.
 */
#include "backend/internal/core/context.h"

#include <thread>

#include <gtest/gtest.h>

namespace kelpo::core {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelPropagatesToChildrenButNotWithoutCancel) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  Context valued = Context::WithValue(parent, "request_id", std::string("r1"));
  auto [child, child_cancel] = Context::WithCancel(valued);
  Context detached = Context::WithoutCancel(child);
  EXPECT_TRUE(child.Err().ok());
  cancel();
  EXPECT_TRUE(child.Err().Has(ErrorKind::kCanceled));
  EXPECT_TRUE(valued.Done());
  EXPECT_TRUE(detached.Err().ok());
  EXPECT_EQ(detached.ValueAs<std::string>("request_id"), "r1");
  // A child made after cancellation starts cancelled.
  auto [late, late_cancel] = Context::WithCancel(parent);
  EXPECT_TRUE(late.Done());
}

TEST(Context, CleanupContextOutlivesTheCallerWithinItsLimitAndEndsWithItsScope) {
  // Either the 1ms timeout or the cancel() below ends the parent, so it is done whichever comes
  // first.
  auto [parent, cancel] = Context::WithTimeout(Context::WithValue(Context::Background(), "task", 7), 1ms);
  cancel();
  Context kept = Context::Background();
  {
    const CleanupContext cleanup(parent, 1h);
    // The copy shares its state with `cleanup`, so it can still be queried once the destructor has
    // called cancel_().
    kept = cleanup;
    EXPECT_TRUE(parent.Done());
    EXPECT_TRUE(kept.Err().ok());
    EXPECT_EQ(kept.ValueAs<int>("task"), 7);
    ASSERT_TRUE(kept.Deadline().has_value());
    // A 1h limit leaves a minute of slack over 59min, which the parent's 1ms deadline could not
    // meet.
    EXPECT_GT(*kept.Deadline(), Context::Clock::now() + 59min);
  }
  EXPECT_TRUE(kept.Err().Has(ErrorKind::kCanceled));
  const CleanupContext short_lived(Context::Background(), 5ms);
  EXPECT_TRUE(short_lived.ctx().WaitFor(10s).Has(ErrorKind::kDeadlineExceeded));
}

TEST(Context, DeadlineAndWait) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  EXPECT_TRUE(ctx.Deadline().has_value());
  Status s = ctx.WaitFor(10s);
  EXPECT_TRUE(s.Has(ErrorKind::kDeadlineExceeded));
  auto [outer, outer_cancel] = Context::WithCancel(Context::Background());
  std::thread t([c = outer_cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  EXPECT_TRUE(outer.WaitFor(10s).Has(ErrorKind::kCanceled));
  t.join();
  // OK after a wait means that the timeout passed with the context still live.
  EXPECT_TRUE(Context::Background().WaitFor(1ms).ok());
}

}  // namespace
}  // namespace kelpo::core
