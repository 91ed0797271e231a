// Strict JSON decoding for request bodies and stored documents: a byte limit,
// exactly one JSON value, and object readers that refuse unknown keys and
// values of the wrong type.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/internal/core/status.h"

namespace kelpo::core {

using Json = nlohmann::json;
// Keeps keys in insertion order; used where output key order is specified.
using OrderedJson = nlohmann::ordered_json;

// A short Chinese description of a JSON library failure (syntax error with
// its byte position, wrong value type, number out of range, text that is not
// UTF-8), as an error of kind kInvalidArgument; the library's own English
// text never reaches a message.
Status JSONError(const std::exception& e);

// Decodes exactly one JSON value from `body`. `limit` > 0 refuses bodies longer
// than `limit` bytes. Empty input, a syntax error, or a second value after the
// first ("请求体包含多段 JSON 数据") are errors.
Result<Json> DecodeSingleJSON(std::string_view body, int64_t limit);

// Reads the members of one JSON object into fields. Absent and null members
// leave the field unchanged (as a Go decoder does); wrong types are errors;
// Finish() reports the first member that no read asked for.
class StrictObject {
 public:
  // Fails unless `value` is an object (null is treated as an empty object).
  static Result<StrictObject> From(const Json& value, std::string context = "");

  StrictObject& Text(std::string_view key, std::string* out);
  StrictObject& Int(std::string_view key, int64_t* out);
  StrictObject& Bool(std::string_view key, bool* out);
  StrictObject& OptBool(std::string_view key, std::optional<bool>* out);
  StrictObject& OptText(std::string_view key, std::optional<std::string>* out);
  StrictObject& TextList(std::string_view key, std::vector<std::string>* out);
  StrictObject& IntList(std::string_view key, std::vector<int64_t>* out);
  StrictObject& TextMap(std::string_view key, std::map<std::string, std::string>* out);
  // Hands the raw member (valid while this reader lives) to the caller, which binds it itself.
  StrictObject& Raw(std::string_view key, const Json** out);
  // The first error met so far, or the first unknown member.
  Status Finish();

 private:
  StrictObject(Json value, std::string context) : value_(std::move(value)), context_(std::move(context)) {}
  const Json* Member(std::string_view key);
  void TypeError(std::string_view key, std::string_view want);

  Json value_;  // owned, so a temporary argument cannot dangle
  std::string context_;
  std::set<std::string, std::less<>> seen_;
  Status err_;
};

}  // namespace kelpo::core
