// The daily log file: one active "kelpo.log" that is archived when the local
// calendar day changes, a per-day byte cap, and deletion of old archives.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "backend/internal/core/env.h"
#include "backend/internal/core/status.h"
#include "backend/internal/core/unique_fd.h"
#include "backend/internal/logging/sink.h"

namespace kelpo::logging {

inline constexpr char kActiveLogName[] = "kelpo.log";
inline constexpr int64_t kMaxDailyBytes = 5 * 1024 * 1024;
inline constexpr int kRetentionDays = 30;
inline constexpr int kMaxArchivesPerDay = 100;

struct DailyFileOptions {
  int64_t max_daily_bytes = kMaxDailyBytes;
  int retention_days = kRetentionDays;
  core::Env* env = nullptr;  // clock; the real one when null
};

// True for "kelpo-YYYYMMDD.log" and "kelpo-YYYYMMDD-NN.log", the only names
// the writer ever deletes.
bool IsArchivedLogName(std::string_view name);

// Local calendar day of `t` as eight digits, e.g. "20261215".
std::string LocalDay(core::TimePoint t);

class DailyFileWriter final : public Sink {
 public:
  // Creates the directory (0750), archives an active file left from an
  // earlier day, opens the active file and deletes expired archives.
  static core::Result<std::unique_ptr<DailyFileWriter>> Open(const std::string& directory,
                                                             DailyFileOptions options = {});
  ~DailyFileWriter() override;
  DailyFileWriter(const DailyFileWriter&) = delete;
  DailyFileWriter& operator=(const DailyFileWriter&) = delete;

  // Appends one record. A record that would exceed the day's cap is dropped
  // but still reported as written, so the logger neither fails nor retries.
  core::Result<size_t> Write(std::string_view p) override;
  // Flushes and closes the active file; later calls (and writes) do nothing.
  core::Status Close();

 private:
  DailyFileWriter(std::string directory, DailyFileOptions options);

  core::Status OpenAtStartLocked();
  core::Status OpenActiveLocked(const std::string& today);
  core::Status CloseActiveLocked();
  core::Status RotateExistingLocked(std::string day);
  core::Status CleanupExpiredLocked();

  std::mutex mu_;  // guards every member and every file operation
  const std::string directory_;
  const std::string active_path_;
  const int64_t max_daily_bytes_;
  const int retention_days_;
  core::Env* const env_;
  core::UniqueFd fd_;
  std::string day_;
  int64_t size_ = 0;
  bool closed_ = false;
};

}  // namespace kelpo::logging
