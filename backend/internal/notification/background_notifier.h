// Delivers workflow events on a thread of its own, so an operation's answer
// (and its hold on the domain) never waits for a mail server's timeouts and
// retries, which take minutes with the default intervals.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "backend/internal/core/context.h"
#include "backend/internal/core/status.h"
#include "backend/internal/notification/event.h"
#include "backend/internal/notification/service.h"

namespace kelpo::notification {

class BackgroundNotifier : public Notifier {
 public:
  using ErrorFn = std::function<void(const core::Status& error)>;

  // `inner` delivers, one event at a time, in the order they came; a failed
  // delivery goes to `on_error`. At most `capacity` events wait.
  BackgroundNotifier(Notifier* inner, ErrorFn on_error, size_t capacity = 256);
  // Ends the delivery in progress (its waits and retries are cancelled) and
  // reports each event still waiting to `on_error`.
  ~BackgroundNotifier() override;
  BackgroundNotifier(const BackgroundNotifier&) = delete;
  BackgroundNotifier& operator=(const BackgroundNotifier&) = delete;

  // Queues the event and returns at once; an error only when the queue is full.
  core::Status Send(const core::Context& ctx, const Event& event) override;

  // Blocks until every queued event has been delivered or has failed.
  void WaitIdle();

 private:
  void Run();

  Notifier* const inner_;
  const ErrorFn on_error_;
  const size_t capacity_;
  const std::pair<core::Context, core::Context::CancelFn> life_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Event> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread worker_;  // last: started once everything above exists
};

}  // namespace kelpo::notification
