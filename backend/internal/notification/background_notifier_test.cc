/*
 * Tests the background delivery with an inner notifier whose progress the test controls.
 * HeldNotifier blocks the worker inside Send until Release or cancellation, which makes "still
 * delivering" a state the test can rely on without timing guesses. Errors collects what the error
 * callback receives.
 */
#include "backend/internal/notification/background_notifier.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace kelpo::notification {
namespace {

using namespace std::chrono_literals;

// Holds each delivery until the test lets it go (or its context ends), and
// fails those whose type says so.
class HeldNotifier : public Notifier {
 public:
  core::Status Send(const core::Context& ctx, const Event& event) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      started_.push_back(event.type);
    }
    started_cv_.notify_all();
    std::shared_future<void> go = release_;
    // Waits in 1 ms steps, since a plain wait on the future would not notice the context ending.
    while (go.wait_for(1ms) != std::future_status::ready) {
      if (core::Status s = ctx.Err(); !s.ok()) return s;
    }
    if (event.type == "fails") return core::Status::Error("邮件服务返回 HTTP 500");
    return core::Status();
  }
  // May be called once per object, as a promise accepts only one value. The shared future then
  // stays ready, so later deliveries pass straight through.
  void Release() { gate_.set_value(); }
  // Counts deliveries ever started, including finished ones.
  void WaitStarted(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    started_cv_.wait(lock, [&] { return started_.size() >= n; });
  }
  std::vector<std::string> Started() {
    std::lock_guard<std::mutex> lock(mu_);
    return started_;
  }

 private:
  std::promise<void> gate_;
  // Initialised from gate_, so it must stay declared after it.
  std::shared_future<void> release_ = gate_.get_future().share();
  std::mutex mu_;
  std::condition_variable started_cv_;
  std::vector<std::string> started_;
};

Event Of(const std::string& type) {
  Event e;
  e.type = type;
  return e;
}

// The callback runs on the worker thread, and during closing on the destroying thread, hence the
// mutex. It captures `this`, so the object must outlive the notifier.
struct Errors {
  std::mutex mu;
  std::vector<std::string> seen;
  BackgroundNotifier::ErrorFn Fn() {
    return [this](const core::Status& s) {
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(s.message());
    };
  }
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lock(mu);
    return seen;
  }
};

TEST(BackgroundNotifier, SendReturnsAtOnceAndDeliversInOrderReportingFailures) {
  HeldNotifier inner;
  Errors errors;
  // Declared last and so destroyed first, while `inner` and `errors` still exist for the worker to
  // use.
  BackgroundNotifier notifier(&inner, errors.Fn());
  const auto ctx = core::Context::Background();
  for (const char* type : {"first", "fails", "third"}) EXPECT_TRUE(notifier.Send(ctx, Of(type)).ok());
  inner.WaitStarted(1);  // the first delivery is held: the sends above did not wait for it
  inner.Release();
  notifier.WaitIdle();
  EXPECT_EQ(inner.Started(), (std::vector<std::string>{"first", "fails", "third"}));
  EXPECT_EQ(errors.Seen(), std::vector<std::string>{"邮件服务返回 HTTP 500"});
}

TEST(BackgroundNotifier, DeliveryOutlivesTheContextOfTheSend) {
  HeldNotifier inner;
  Errors errors;
  BackgroundNotifier notifier(&inner, errors.Fn());
  auto [request, end_request] = core::Context::WithCancel(core::Context::Background());
  ASSERT_TRUE(notifier.Send(request, Of("after-the-answer")).ok());
  // The event is still held or queued here, because the gate opens only on the next line.
  end_request();  // the request has been answered
  inner.Release();
  notifier.WaitIdle();
  EXPECT_EQ(inner.Started(), std::vector<std::string>{"after-the-answer"});
  EXPECT_TRUE(errors.Seen().empty());
}

TEST(BackgroundNotifier, AFullQueueRefusesAndClosingCancelsAndReportsWhatIsLeft) {
  HeldNotifier inner;
  Errors errors;
  {
    BackgroundNotifier notifier(&inner, errors.Fn(), 2);
    const auto ctx = core::Context::Background();
    ASSERT_TRUE(notifier.Send(ctx, Of("held")).ok());
    // Waits until "held" has left the queue; otherwise it could take one of the two places and
    // "waiting-2" would be refused.
    inner.WaitStarted(1);
    EXPECT_TRUE(notifier.Send(ctx, Of("waiting-1")).ok());
    EXPECT_TRUE(notifier.Send(ctx, Of("waiting-2")).ok());
    const core::Status full = notifier.Send(ctx, Of("one-too-many"));
    EXPECT_FALSE(full.ok());
    EXPECT_EQ(full.message(), "待发送的通知过多，本次通知未发送");
  }  // closes while "held" is still being delivered
  // Release is never called, so only the cancelled context can end "held"; the waiting events must
  // not reach the inner notifier.
  EXPECT_EQ(inner.Started(), std::vector<std::string>{"held"});
  const auto seen = errors.Seen();
  ASSERT_EQ(seen.size(), 3u);  // the cancelled delivery and the two that never started
  // Index 0 is the cancelled delivery, reported by the worker before it is joined; the leftovers
  // follow in queue order.
  EXPECT_EQ(seen[1], "程序退出，通知未发送：waiting-1");
  EXPECT_EQ(seen[2], "程序退出，通知未发送：waiting-2");
}

}  // namespace
}  // namespace kelpo::notification
