/*
 * Hands events from any calling thread to one worker through a bounded queue. Send only appends;
 * Run takes events from the front and delivers them without holding the lock. The queue and both
 * flags are guarded by mu_, and one condition variable announces every change to the worker and to
 * WaitIdle.
 */
#include "backend/internal/notification/background_notifier.h"

#include <utility>

namespace kelpo::notification {

BackgroundNotifier::BackgroundNotifier(Notifier* inner, ErrorFn on_error, size_t capacity)
    : inner_(inner),
      on_error_(std::move(on_error)),
      capacity_(capacity),
      life_(core::Context::WithCancel(core::Context::Background())),
      worker_([this] { Run(); }) {}

BackgroundNotifier::~BackgroundNotifier() {
  std::deque<Event> left;
  {
    // Setting the flag and emptying the queue under one lock keeps the worker from starting
    // another event.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    left.swap(queue_);
  }
  life_.second();
  changed_.notify_all();
  // Joining first means the cancelled delivery's error is reported before those of the events left
  // over.
  worker_.join();
  for (const Event& e : left) {
    if (on_error_) on_error_(core::Status::Error("程序退出，通知未发送：" + e.type));
  }
}

core::Status BackgroundNotifier::Send(const core::Context&, const Event& event) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return core::Status::Error("程序正在退出，通知未发送");
    // The event being delivered has left the queue and does not count towards the capacity.
    if (queue_.size() >= capacity_) return core::Status::Error("待发送的通知过多，本次通知未发送");
    queue_.push_back(event);
  }
  changed_.notify_all();
  return core::Status();
}

void BackgroundNotifier::WaitIdle() {
  std::unique_lock<std::mutex> lock(mu_);
  // An empty queue is not enough: the last event is popped before its delivery begins, and busy_
  // covers that time.
  changed_.wait(lock, [this] { return stopping_ || (queue_.empty() && !busy_); });
}

void BackgroundNotifier::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    Event event = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    // Unlocked during delivery and the error callback, so Send can still queue events meanwhile.
    lock.unlock();
    // The request that raised the event may be over: deliveries live as long as the notifier.
    const core::Status sent = inner_->Send(life_.first, event);
    if (!sent.ok() && on_error_) on_error_(sent);
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace kelpo::notification
