// A value that many tasks read and that is replaced now and then (the
// running configuration of a service). A reader keeps the snapshot it took
// for as long as it works with it, so one operation sees one value from start
// to end; a replacement may ask to be told once the last reader of the value
// it replaced is done.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace kelpo::core {

template <typename T>
class LiveValue {
 public:
  explicit LiveValue(T initial) : current_(std::make_shared<Node>(std::move(initial))) {}
  LiveValue(const LiveValue&) = delete;
  LiveValue& operator=(const LiveValue&) = delete;

  std::shared_ptr<const T> Get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return std::shared_ptr<const T>(current_, &current_->value);
  }

  // Installs `next`. `released` runs once no snapshot of the replaced value
  // is held any more: at once when none is, else on the thread that drops
  // the last one.
  void Replace(T next, std::function<void()> released = nullptr) {
    auto fresh = std::make_shared<Node>(std::move(next));
    std::shared_ptr<Node> old;
    {
      std::lock_guard<std::mutex> lock(mu_);
      old = std::exchange(current_, std::move(fresh));
      old->released = std::move(released);
    }
  }

 private:
  struct Node {
    explicit Node(T v) : value(std::move(v)) {}
    ~Node() {
      if (released) released();
    }
    const T value;
    std::function<void()> released;
  };
  mutable std::mutex mu_;
  std::shared_ptr<Node> current_;
};

}  // namespace kelpo::core
