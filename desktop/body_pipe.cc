#include "desktop/body_pipe.h"

#include <chrono>

namespace kelpo::desktop {

core::Result<bool> BodyPipe::Next(std::string* out) {
  std::unique_lock lock(mu_);
  if (!err_.ok()) return err_;
  if (ended_ && piece_.empty()) return false;
  if (piece_.empty() && !asked_) {
    asked_ = true;
    lock.unlock();
    fetch_();
    lock.lock();
  }
  // The connection's own read timeout bounds this wait; the context ends it
  // early at shutdown or when the client went away.
  while (piece_.empty() && !ended_ && err_.ok()) {
    if (ready_.wait_for(lock, std::chrono::milliseconds(100)) == std::cv_status::timeout && ctx_.Done()) {
      return core::Status::Wrap("读取请求内容失败：", ctx_.Err());
    }
  }
  if (!err_.ok()) return err_;
  out->append(piece_);
  piece_.clear();
  return !ended_;
}

void BodyPipe::Deliver(std::string_view piece, bool last) {
  {
    std::lock_guard lock(mu_);
    piece_.append(piece);
    asked_ = false;
    ended_ = last;
  }
  ready_.notify_all();
}

void BodyPipe::Fail(core::Status err) {
  {
    std::lock_guard lock(mu_);
    err_ = std::move(err);
    asked_ = false;
  }
  ready_.notify_all();
}

}  // namespace kelpo::desktop
