// The hand-over of a streamed request body between the connection (which
// reads it on the I/O thread) and the handler (which pulls it on a worker):
// one piece at a time, so a slow handler slows the client instead of
// growing a buffer.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "backend/internal/core/context.h"
#include "backend/internal/httpapi/http.h"

namespace kelpo::desktop {

class BodyPipe final : public httpapi::BodySource {
 public:
  // `fetch` asks the connection for the next piece; it answers with Deliver
  // or Fail. A pull gives up when `ctx` ends.
  BodyPipe(std::function<void()> fetch, core::Context ctx) : fetch_(std::move(fetch)), ctx_(std::move(ctx)) {}

  core::Result<bool> Next(std::string* out) override;

  void Deliver(std::string_view piece, bool last);
  void Fail(core::Status err);

 private:
  std::function<void()> fetch_;
  const core::Context ctx_;
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::string piece_;
  bool asked_ = false;
  bool ended_ = false;  // the connection delivered the last piece
  core::Status err_;
};

}  // namespace kelpo::desktop
