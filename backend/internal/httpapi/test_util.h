// Helpers for driving a handler in tests without a transport.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "backend/internal/httpapi/http.h"
#include "backend/internal/logging/logger.h"

namespace kelpo::httpapi::testing {

// A request from the peer `remote` ("host:port").
inline Response CallFrom(const Handler& h, std::string remote, std::string method, std::string target,
                         Headers headers = {}, std::string body = "") {
  Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  req.headers = std::move(headers);
  req.body = std::move(body);
  req.remote_addr = std::move(remote);
  req.ParseTarget();
  Response res;
  h(req, res);
  // As a transport would: a streamed body is gathered whole.
  if (core::Status s = DrainBody(res); !s.ok()) res.body = "streamed body failed: " + s.message();
  return res;
}

// A request from this machine.
inline Response Call(const Handler& h, std::string method, std::string target, Headers headers = {},
                     std::string body = "") {
  return CallFrom(h, "127.0.0.1:50000", std::move(method), std::move(target), std::move(headers), std::move(body));
}

// Records every log record for assertions.
class RecordingLogger : public logging::Logger {
 public:
  struct Entry {
    logging::Level level;
    std::string msg;
    logging::Attrs attrs;
  };
  void Log(logging::Level level, std::string_view msg, const logging::Attrs& attrs) override {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.push_back({level, std::string(msg), attrs});
  }
  std::vector<Entry> Entries() {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_;
  }

 private:
  std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace kelpo::httpapi::testing
