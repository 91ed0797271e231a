/*
 * Turns a log call into one encoded line and offers it to the sinks in list order, ignoring their
 * results. StreamSink is the sink for a standard stream, and NewStreamLogger wraps a single one in
 * a logger.
 */
#include "backend/internal/logging/json_logger.h"

#include <ostream>

#include "backend/internal/logging/record.h"

namespace kelpo::logging {

core::Result<size_t> StreamSink::Write(std::string_view p) {
  // The sink has its own lock because it can be shared by several loggers, whose own mutexes do
  // not exclude one another.
  std::lock_guard<std::mutex> lock(mu_);
  out_.write(p.data(), static_cast<std::streamsize>(p.size()));
  out_.flush();
  // The stream keeps its error state, so after one failure later writes fail too until someone
  // clears it.
  if (!out_) return core::Status::Error("写入日志输出流失败");
  return p.size();
}

JsonLogger::JsonLogger(std::vector<std::shared_ptr<Sink>> sinks, Level min_level, core::Env* env)
    : sinks_(std::move(sinks)), min_level_(min_level), env_(env != nullptr ? env : core::Env::Default()) {}

void JsonLogger::Log(Level level, std::string_view msg, const Attrs& attrs) {
  if (level < min_level_) return;
  // The time is read and the line built before the lock is taken, which keeps the critical section
  // short. Two threads may therefore emit lines whose timestamps are slightly out of order.
  const std::string line = FormatRecord(env_->Now(), level, msg, attrs);
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& sink : sinks_) {
    (void)sink->Write(line);  // nowhere to report a logging failure
  }
}

std::unique_ptr<JsonLogger> NewStreamLogger(std::ostream& out, Level min_level, core::Env* env) {
  return std::make_unique<JsonLogger>(std::vector<std::shared_ptr<Sink>>{std::make_shared<StreamSink>(out)},
                                      min_level, env);
}

}  // namespace kelpo::logging
