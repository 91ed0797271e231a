// A Logger that keeps records in memory so tests can assert on them.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/internal/logging/logger.h"

namespace kelpo::logging {

struct LogEntry {
  Level level = Level::kInfo;
  std::string msg;
  Attrs attrs;
  // The first attribute with `key`, or null.
  const nlohmann::ordered_json* Attr(std::string_view key) const;
};

class MemoryLogger final : public Logger {
 public:
  void Log(Level level, std::string_view msg, const Attrs& attrs) override;

  std::vector<LogEntry> Entries() const;
  // The first entry with this message.
  std::optional<LogEntry> Find(std::string_view msg) const;
  bool Has(Level level, std::string_view msg) const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<LogEntry> entries_;
};

}  // namespace kelpo::logging
