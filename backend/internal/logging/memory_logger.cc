/*
 * Stores records in a vector under one mutex and answers queries by scanning it from the oldest
 * entry. Queries return copies or a plain bool, so nothing handed out refers to the guarded
 * vector.
 */
#include "backend/internal/logging/memory_logger.h"

namespace kelpo::logging {

// The pointer refers into this entry's attrs and dies with the entry; don't call this on a
// temporary and keep the result.
const nlohmann::ordered_json* LogEntry::Attr(std::string_view key) const {
  for (const auto& a : attrs) {
    if (a.key == key) return &a.value;
  }
  return nullptr;
}

void MemoryLogger::Log(Level level, std::string_view msg, const Attrs& attrs) {
  std::lock_guard<std::mutex> lock(mu_);
  // The message view is copied into a string, since the caller's text may be gone by the time a
  // test looks.
  entries_.push_back(LogEntry{level, std::string(msg), attrs});
}

std::vector<LogEntry> MemoryLogger::Entries() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_;
}

std::optional<LogEntry> MemoryLogger::Find(std::string_view msg) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& e : entries_) {
    if (e.msg == msg) return e;
  }
  return std::nullopt;
}

bool MemoryLogger::Has(Level level, std::string_view msg) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& e : entries_) {
    if (e.level == level && e.msg == msg) return true;
  }
  return false;
}

void MemoryLogger::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  entries_.clear();
}

}  // namespace kelpo::logging
