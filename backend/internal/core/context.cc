/*
 * Implements a tree of contexts that carry cancellation, deadlines and values. Children own their
 * parents through shared pointers, while parents hold only weak links down, so there is no
 * ownership cycle. Cancellation is pushed down those links and wakes waiters; deadlines and values
 * are found by walking up. No timer runs: an expired deadline is noticed when Err or WaitFor looks
 * at the clock. A detached node still finds values above it but ignores cancellation and deadlines
 * from there.
 */
#include "backend/internal/core/context.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace kelpo::core {

// Each node knows its parent (for values and deadlines) and its live children
// (to propagate cancellation downwards).
struct Context::State : std::enable_shared_from_this<Context::State> {
  std::shared_ptr<State> parent;      // for values; also cancellation unless detached
  bool detached = false;              // WithoutCancel: ignore the parent's cancellation
  std::optional<Clock::time_point> deadline;
  std::string key;
  std::any value;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Status err;  // set once when cancelled
  std::vector<std::weak_ptr<State>> children;

  // The first reason wins; later calls return early. Setting err and taking the list under one
  // lock means a child being added is either in the list or sees err.
  void Cancel(const Status& why) {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!err.ok()) return;
      err = why;
      kids.swap(children);
    }
    // Done after unlocking, so no parent lock is held while a child's lock is taken.
    cv.notify_all();
    for (auto& weak : kids) {
      if (auto child = weak.lock()) child->Cancel(why);
    }
  }

  // The earliest deadline up to a detached node wins: own 10 s and parent 5 s give 5 s.
  std::optional<Clock::time_point> EffectiveDeadline() const {
    std::optional<Clock::time_point> d = deadline;
    if (!detached && parent) {
      auto pd = parent->EffectiveDeadline();
      if (pd && (!d || *pd < *d)) d = pd;
    }
    return d;
  }

  Status Err() const {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!err.ok()) return err;
    }
    auto d = EffectiveDeadline();
    if (d && Clock::now() >= *d) return DeadlineExceededError();
    return Status();
  }
};

namespace {

// A child of a cancelled parent starts out cancelled and is not registered, since that parent will
// not propagate again.
std::shared_ptr<Context::State> NewChild(const std::shared_ptr<Context::State>& parent) {
  auto child = std::make_shared<Context::State>();
  child->parent = parent;
  if (parent) {
    std::lock_guard<std::mutex> lock(parent->mu);
    if (!parent->err.ok()) {
      child->err = parent->err;
    } else {
      // Drop registrations of children that are gone, so long-lived parents stay small.
      std::erase_if(parent->children, [](const auto& w) { return w.expired(); });
      parent->children.push_back(child);
    }
  }
  return child;
}

}  // namespace

Context Context::Background() { return Context(std::make_shared<State>()); }

std::pair<Context, Context::CancelFn> Context::WithCancel(const Context& parent) {
  auto child = NewChild(parent.state_);
  std::weak_ptr<State> weak = child;
  // The weak pointer keeps the cancel function from extending the context's life; calling it after
  // the context is gone does nothing.
  return {Context(child), [weak] {
            if (auto s = weak.lock()) s->Cancel(CanceledError());
          }};
}

std::pair<Context, Context::CancelFn> Context::WithDeadline(const Context& parent,
                                                            Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx.state_->deadline = deadline;
  return {ctx, cancel};
}

std::pair<Context, Context::CancelFn> Context::WithTimeout(const Context& parent,
                                                           Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context Context::WithValue(const Context& parent, std::string key, std::any value) {
  auto child = NewChild(parent.state_);
  child->key = std::move(key);
  child->value = std::move(value);
  return Context(child);
}

// Skips NewChild on purpose: without registration, the parent's Cancel never reaches this node.
Context Context::WithoutCancel(const Context& parent) {
  auto child = std::make_shared<State>();
  child->parent = parent.state_;
  child->detached = true;
  return Context(child);
}

// Detaching first lets cleanup run after the parent was cancelled, while the limit still bounds
// it.
CleanupContext::CleanupContext(const Context& parent, Context::Clock::duration limit)
    : ctx_(Context::Background()) {
  auto [ctx, cancel] = Context::WithTimeout(Context::WithoutCancel(parent), limit);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

Status Context::Err() const {
  // A detached node is itself checked, but the walk ends there.
  for (const State* s = state_.get(); s != nullptr; s = s->detached ? nullptr : s->parent.get()) {
    Status e = s->Err();
    if (!e.ok()) return e;
  }
  return Status();
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  return state_->EffectiveDeadline();
}

// Returns OK when the full timeout passes, otherwise the cancellation or deadline error. If both
// times have passed, the deadline error wins.
Status Context::WaitFor(Clock::duration timeout) const {
  const auto until = Clock::now() + timeout;
  auto deadline = Deadline();
  std::unique_lock<std::mutex> lock(state_->mu);
  while (true) {
    if (!state_->err.ok()) return state_->err;
    const auto now = Clock::now();
    if (deadline && now >= *deadline) return DeadlineExceededError();
    if (now >= until) return Status();
    auto wake = until;
    if (deadline && *deadline < wake) wake = *deadline;
    // The loop rechecks everything after waking, which also covers spurious wakeups.
    state_->cv.wait_until(lock, wake);
  }
}

std::any Context::Value(const std::string& key) const {
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    // The nearest match wins. Testing has_value first keeps nodes without a value from matching an
    // empty key.
    if (s->value.has_value() && s->key == key) return s->value;
  }
  return {};
}

}  // namespace kelpo::core
