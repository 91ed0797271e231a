// The program's logger: JSON lines to standard output and to the daily log
// file, closed once at shutdown.
#pragma once

#include <memory>
#include <string>

#include "backend/internal/logging/daily_file_writer.h"
#include "backend/internal/logging/json_logger.h"
#include "backend/internal/logging/logger.h"

namespace kelpo::logging {

class DailyLogger final : public Logger {
 public:
  DailyLogger(std::shared_ptr<DailyFileWriter> file, std::shared_ptr<Sink> console, Level min_level,
              core::Env* env);
  void Log(Level level, std::string_view msg, const Attrs& attrs) override;
  // Closes the log file; records logged afterwards reach the console only.
  core::Status Close();

 private:
  std::shared_ptr<DailyFileWriter> file_;
  JsonLogger json_;
};

// Opens the daily file writer in `log_dir` (5 MiB a day, 30 days kept, the
// system clock) and a logger writing to standard output, then to the file.
// Failures carry the writer's message (composition wraps them).
core::Result<std::unique_ptr<DailyLogger>> New(const std::string& log_dir, Level min_level);
// Same with another console stream and writer options (tests).
core::Result<std::unique_ptr<DailyLogger>> New(const std::string& log_dir, Level min_level,
                                               std::shared_ptr<Sink> console, DailyFileOptions options);

}  // namespace kelpo::logging
