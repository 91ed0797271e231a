#include "backend/internal/core/csv.h"

namespace kelpo::core {
namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

}  // namespace

Status CSVParser::Fail(std::string message) {
  error_ = Status::Error("CSV 第 " + std::to_string(record_line_) + " 行：" + message, ErrorKind::kInvalidArgument);
  return error_;
}

Status CSVParser::Feed(std::string_view piece) {
  if (!error_.ok()) return error_;
  // The bytes up to the limit are read first, so a refusal is the same
  // however the text was cut into pieces.
  const size_t room = limits_.max_bytes - seen_;
  const std::string_view take = piece.substr(0, room);
  seen_ += take.size();
  if (auto s = Take(take); !s.ok()) return s;
  if (piece.size() > room) {
    error_ = Status::Error("CSV 文件超过大小上限", ErrorKind::kInvalidArgument);
    return error_;
  }
  return Status::OK();
}

Status CSVParser::Take(std::string_view bytes) {
  if (!bom_checked_) {
    // The mark may arrive split over pieces: hold the first bytes until they
    // either complete it or differ from it.
    bom_.append(bytes);
    if (bom_.size() < kBOM.size() && kBOM.starts_with(bom_)) return Status::OK();
    bom_checked_ = true;
    const std::string held = std::move(bom_);
    std::string_view rest = held;
    if (rest.starts_with(kBOM)) rest.remove_prefix(kBOM.size());
    return Take(rest);
  }
  for (const char c : bytes) {
    if (auto s = Byte(c); !s.ok()) return s;
  }
  return Status::OK();
}

Status CSVParser::AppendToField(char c) {
  if (field_.size() >= limits_.max_field_bytes) return Fail("字段超过长度上限");
  field_.push_back(c);
  return Status::OK();
}

Status CSVParser::EndField() {
  if (fields_.size() >= limits_.max_fields) return Fail("字段数超过上限");
  fields_.push_back(std::move(field_));
  field_.clear();
  field_quoted_ = false;
  return Status::OK();
}

Status CSVParser::EndRecord() {
  const bool quoted = field_quoted_;
  if (auto s = EndField(); !s.ok()) return s;
  const bool blank = fields_.size() == 1 && fields_[0].empty() && !quoted;
  if (!blank) {
    if (records_.size() >= limits_.max_records) return Fail("行数超过上限");
    records_.push_back({std::move(fields_), record_line_});
  }
  fields_.clear();
  state_ = State::kFieldStart;
  return Status::OK();
}

Status CSVParser::Separator(char c) {
  state_ = State::kFieldStart;
  if (c == ',') return EndField();
  ++line_;
  if (auto s = EndRecord(); !s.ok()) return s;
  if (c == '\r') {
    state_ = State::kAfterCR;  // an LF may complete it
  } else {
    record_line_ = line_;
  }
  return Status::OK();
}

Status CSVParser::Byte(char c) {
  if (state_ == State::kAfterCR) {
    // CRLF ends the record that CR began; a lone CR ends it too.
    state_ = State::kFieldStart;
    record_line_ = line_;
    if (c == '\n') return Status::OK();
  }
  switch (state_) {
    case State::kFieldStart:
    case State::kUnquoted:
      if (c == '"') {
        if (state_ == State::kUnquoted) return Fail("未加引号的字段中出现引号");
        state_ = State::kQuoted;
        field_quoted_ = true;
        return Status::OK();
      }
      if (c == ',' || c == '\r' || c == '\n') return Separator(c);
      state_ = State::kUnquoted;
      return AppendToField(c);
    case State::kQuoted:
      if (c == '"') {
        state_ = State::kQuoteInQuoted;
        return Status::OK();
      }
      if (c == '\n') ++line_;
      return AppendToField(c);
    case State::kQuoteInQuoted:
      if (c == '"') {
        state_ = State::kQuoted;
        return AppendToField('"');
      }
      // The field ended; only a separator may follow.
      if (c == ',' || c == '\r' || c == '\n') return Separator(c);
      return Fail("引号字段结束后出现多余字符");
    case State::kAfterCR:
      break;
  }
  return Status::OK();
}

Status CSVParser::Finish() {
  if (!error_.ok()) return error_;
  if (!bom_checked_) {
    // The text ended within what could have been a mark: it is data.
    bom_checked_ = true;
    const std::string held = std::move(bom_);
    for (const char c : held) {
      if (auto s = Byte(c); !s.ok()) return s;
    }
  }
  switch (state_) {
    case State::kQuoted:
      return Fail("引号未闭合");
    case State::kAfterCR:
      return Status::OK();
    case State::kFieldStart:
      // A text ending in a line break has no further record.
      if (fields_.empty() && field_.empty() && !field_quoted_) return Status::OK();
      return EndRecord();
    case State::kUnquoted:
    case State::kQuoteInQuoted:
      return EndRecord();
  }
  return Status::OK();
}

Result<std::vector<CSVRecord>> ParseCSV(std::string_view text, const CSVLimits& limits) {
  CSVParser parser(limits);
  if (auto s = parser.Feed(text); !s.ok()) return s;
  if (auto s = parser.Finish(); !s.ok()) return s;
  return parser.TakeRecords();
}

std::string CSVField(std::string_view value) {
  if (value.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(value);
  std::string out = "\"";
  for (const char c : value) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace kelpo::core
