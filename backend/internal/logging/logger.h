// The structured logger every module writes to: a message plus ordered
// key-value attributes at the levels information, warning and error.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/internal/core/status.h"

namespace kelpo::logging {

enum class Level { kInfo = 0, kWarn = 1, kError = 2 };
// "INFO", "WARN" or "ERROR".
std::string_view LevelName(Level level);

struct Attr {
  std::string key;
  nlohmann::ordered_json value;
};
using Attrs = std::vector<Attr>;

// Thread-safe sink for records. Modules hold a Logger* (may be null: then
// they log nothing).
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Log(Level level, std::string_view msg, const Attrs& attrs) = 0;

  void Info(std::string_view msg, const Attrs& attrs = {}) { Log(Level::kInfo, msg, attrs); }
  void Warn(std::string_view msg, const Attrs& attrs = {}) { Log(Level::kWarn, msg, attrs); }
  void Error(std::string_view msg, const Attrs& attrs = {}) { Log(Level::kError, msg, attrs); }
};

// An attribute holding an error's message ("" for OK).
inline Attr ErrAttr(const core::Status& s, std::string key = "error") {
  return Attr{std::move(key), s.message()};
}

}  // namespace kelpo::logging
