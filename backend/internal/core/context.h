// Cancellation context: a tree of scopes carrying cancellation, an optional
// deadline and request-scoped values. Cheap to copy (shared state).
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "backend/internal/core/status.h"

namespace kelpo::core {

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using CancelFn = std::function<void()>;

  // An empty context that is never cancelled.
  static Context Background();
  // A child cancelled by the returned function or when the parent is.
  static std::pair<Context, CancelFn> WithCancel(const Context& parent);
  // A child that is also cancelled once `timeout` has passed.
  static std::pair<Context, CancelFn> WithTimeout(const Context& parent, Clock::duration timeout);
  static std::pair<Context, CancelFn> WithDeadline(const Context& parent, Clock::time_point deadline);
  // A child carrying one more value under `key`.
  static Context WithValue(const Context& parent, std::string key, std::any value);
  // Keeps the parent's values but never its cancellation or deadline; used for
  // clean-up that must finish after the request was cancelled.
  static Context WithoutCancel(const Context& parent);

  // OK while live; CanceledError or DeadlineExceededError afterwards.
  Status Err() const;
  bool Done() const { return !Err().ok(); }
  std::optional<Clock::time_point> Deadline() const;
  // Blocks until the context ends or `timeout` passes; returns Err() at that point.
  Status WaitFor(Clock::duration timeout) const;
  // The value stored under `key` by the nearest ancestor, or an empty any.
  std::any Value(const std::string& key) const;
  template <typename T>
  std::optional<T> ValueAs(const std::string& key) const {
    std::any v = Value(key);
    if (const T* p = std::any_cast<T>(&v)) return *p;
    return std::nullopt;
  }

  struct State;  // shared node; defined in context.cc

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The context of clean-up that must finish after the caller was cancelled
// (undoing a remote change, removing a test record, a final state write): it
// keeps `parent`'s values but not its cancellation or deadline, and ends
// after `limit`. Usable wherever a Context is; released with the object.
class CleanupContext {
 public:
  CleanupContext(const Context& parent, Context::Clock::duration limit);
  ~CleanupContext() { cancel_(); }
  CleanupContext(const CleanupContext&) = delete;
  CleanupContext& operator=(const CleanupContext&) = delete;

  operator const Context&() const { return ctx_; }  // NOLINT(google-explicit-constructor)
  const Context& ctx() const { return ctx_; }

 private:
  Context ctx_;
  Context::CancelFn cancel_;
};

}  // namespace kelpo::core
