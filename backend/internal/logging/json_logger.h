// A Logger that encodes records as JSON lines and hands each line to its
// sinks in order.
#pragma once

#include <iosfwd>
#include <memory>
#include <mutex>
#include <vector>

#include "backend/internal/core/env.h"
#include "backend/internal/logging/logger.h"
#include "backend/internal/logging/sink.h"

namespace kelpo::logging {

class JsonLogger final : public Logger {
 public:
  // `env` supplies the record time (the real clock when null).
  JsonLogger(std::vector<std::shared_ptr<Sink>> sinks, Level min_level, core::Env* env = nullptr);

  // Records below the minimum level are dropped; a failing sink loses only
  // its own copy of the record.
  void Log(Level level, std::string_view msg, const Attrs& attrs) override;

 private:
  std::mutex mu_;  // one record at a time, so every sink sees the same order
  const std::vector<std::shared_ptr<Sink>> sinks_;
  const Level min_level_;
  core::Env* const env_;
};

// A logger writing JSON lines only to `out` (tests, tools).
std::unique_ptr<JsonLogger> NewStreamLogger(std::ostream& out, Level min_level = Level::kInfo,
                                            core::Env* env = nullptr);

}  // namespace kelpo::logging
