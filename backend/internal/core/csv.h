// CSV text (RFC 4180): comma-separated fields, records ended by CRLF (a bare
// LF is taken too), fields in double quotes holding commas, line breaks and
// doubled quotes. Hostile input: every limit is checked as the text arrives,
// so an oversized upload is refused before it is held whole.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "backend/internal/core/status.h"

namespace kelpo::core {

struct CSVLimits {
  size_t max_bytes = 1 << 20;
  size_t max_records = 10001;  // the header counts
  size_t max_fields = 32;      // per record
  size_t max_field_bytes = 4096;
};

struct CSVRecord {
  std::vector<std::string> fields;
  int line = 0;  // the line the record starts on, from 1
};

// A push parser: Feed the text in pieces, then Finish. A leading UTF-8 byte
// order mark is skipped; a blank line is no record. After an error every
// further call returns it again.
class CSVParser {
 public:
  explicit CSVParser(CSVLimits limits = {}) : limits_(limits) {}

  Status Feed(std::string_view piece);
  Status Finish();
  const std::vector<CSVRecord>& records() const { return records_; }
  std::vector<CSVRecord> TakeRecords() { return std::move(records_); }

 private:
  enum class State { kFieldStart, kUnquoted, kQuoted, kQuoteInQuoted, kAfterCR };
  // An error of the record being read, named by the line it starts on.
  Status Fail(std::string message);
  Status Take(std::string_view bytes);
  Status Byte(char c);
  // A comma, CR or LF outside quotes.
  Status Separator(char c);
  Status AppendToField(char c);
  Status EndField();
  Status EndRecord();

  const CSVLimits limits_;
  State state_ = State::kFieldStart;
  size_t seen_ = 0;
  int line_ = 1;
  int record_line_ = 1;
  bool bom_checked_ = false;
  std::string bom_;  // the first bytes while they may still be a BOM
  std::string field_;
  bool field_quoted_ = false;
  std::vector<std::string> fields_;
  std::vector<CSVRecord> records_;
  Status error_;
};

// The whole of `text`, parsed under `limits`.
Result<std::vector<CSVRecord>> ParseCSV(std::string_view text, const CSVLimits& limits = {});

// `value` as one CSV field: quoted when it holds a comma, a quote or a line
// break (inner quotes doubled), as it is otherwise.
std::string CSVField(std::string_view value);

}  // namespace kelpo::core
