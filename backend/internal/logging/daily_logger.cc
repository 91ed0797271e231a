/*
 * Ties one JSON logger to two destinations, the console and the daily file, and keeps a second
 * handle on the file so it can be closed on its own. The New functions open the file first and
 * build a logger only if that succeeds; from then on Log passes straight through to the JSON
 * logger.
 */
#include "backend/internal/logging/daily_logger.h"

#include <iostream>

namespace kelpo::logging {

// file_ is declared before json_, so it takes its copy of the pointer before json_ moves the
// parameter away; swapping the members would leave file_ null. The list order puts the console
// ahead of the file.
DailyLogger::DailyLogger(std::shared_ptr<DailyFileWriter> file, std::shared_ptr<Sink> console, Level min_level,
                         core::Env* env)
    : file_(file), json_({std::move(console), std::move(file)}, min_level, env) {}

void DailyLogger::Log(Level level, std::string_view msg, const Attrs& attrs) { json_.Log(level, msg, attrs); }

// json_ still holds the writer after this, so later records are still offered to it and its result
// is discarded.
core::Status DailyLogger::Close() { return file_->Close(); }

core::Result<std::unique_ptr<DailyLogger>> New(const std::string& log_dir, Level min_level,
                                               std::shared_ptr<Sink> console, DailyFileOptions options) {
  auto file = DailyFileWriter::Open(log_dir, options);
  if (!file.ok()) return file.status();
  // The logger stamps records from the same env that the writer's options carry, so a test clock
  // set there reaches both.
  return std::make_unique<DailyLogger>(std::shared_ptr<DailyFileWriter>(std::move(*file)), std::move(console),
                                       min_level, options.env);
}

core::Result<std::unique_ptr<DailyLogger>> New(const std::string& log_dir, Level min_level) {
  return New(log_dir, min_level, std::make_shared<StreamSink>(std::cout), DailyFileOptions{});
}

}  // namespace kelpo::logging
