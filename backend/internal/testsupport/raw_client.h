// A bare TCP client for tests of a listener's limits: sends exactly the
// bytes given (half a request head, a huge chunked body) from a chosen
// loopback source address, and reads whatever comes back.
#pragma once

#include <chrono>
#include <string>

#include "backend/internal/core/unique_fd.h"

namespace kelpo::testsupport {

class RawClient {
 public:
  // Connects to 127.0.0.1:`port` from `source` (any 127.0.0.0/8 address);
  // ok() is false when that failed.
  explicit RawClient(int port, const std::string& source = "127.0.0.1");
  bool ok() const { return fd_.get() >= 0; }
  // Sends all of `data`; false once the peer has closed or reset.
  bool Send(std::string_view data);
  // Waits up to `timeout` for data; true when some (or the end) is readable.
  bool Readable(std::chrono::milliseconds timeout);
  // One HTTP answer (head, and a Content-Length or chunked body), or "" when none came
  // within `timeout`.
  std::string ReadResponse(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the peer closed the connection (or reset it) within `timeout`.
  bool WaitClosed(std::chrono::milliseconds timeout);
  int fd() const { return fd_.get(); }

 private:
  core::UniqueFd fd_;
  std::string pending_;  // bytes read past the last answer
};

// The status code of an HTTP answer ("HTTP/1.1 413 ..." → 413), or 0.
int StatusOf(const std::string& response);
// The body of a response sent in chunks (ReadResponse reads it through its
// last chunk), without the chunk framing.
std::string DechunkedBody(const std::string& response);
// The value of a header in an HTTP answer, or "".
std::string HeaderOf(const std::string& response, const std::string& name);

}  // namespace kelpo::testsupport
