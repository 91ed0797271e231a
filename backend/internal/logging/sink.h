// Destinations of encoded log lines.
#pragma once

#include <cstddef>
#include <mutex>
#include <ostream>
#include <string_view>

#include "backend/internal/core/status.h"

namespace kelpo::logging {

// Receives whole records; reports the bytes taken (as a writer does).
class Sink {
 public:
  virtual ~Sink() = default;
  virtual core::Result<size_t> Write(std::string_view p) = 0;
};

// Writes to a stream (standard output, or a string stream in tests) and
// flushes after every record so nothing waits in a buffer at a crash.
class StreamSink final : public Sink {
 public:
  explicit StreamSink(std::ostream& out) : out_(out) {}
  core::Result<size_t> Write(std::string_view p) override;

 private:
  std::mutex mu_;
  std::ostream& out_;
};

}  // namespace kelpo::logging
