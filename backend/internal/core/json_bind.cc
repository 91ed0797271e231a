/*
 * Decodes a body into exactly one JSON value and binds an object's members to typed fields.
 * DecodeSingleJSON handles size, syntax and trailing data, and turns library exceptions into
 * statuses through JSONError. In StrictObject each reader fetches its key through Member, which
 * also records it as known, and a mismatch is kept in err_ while the chain goes on. Finish must
 * therefore come last: it returns the kept error or looks for keys that were not asked for.
 */
#include "backend/internal/core/json_bind.h"

#include <cmath>
#include <limits>
#include <sstream>

namespace kelpo::core {
namespace {

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// An integer that int64 holds; whole numbers written as floats ("1e3") count
// when `floats` allows them. Anything out of range is refused, never wrapped.
bool ReadInt64(const Json& v, bool floats, int64_t* out) {
  // Tested first because is_number_integer is also true for unsigned values, and reading
  // 18446744073709551615 as int64 would wrap to -1.
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    *out = static_cast<int64_t>(v.get<uint64_t>());
    return true;
  }
  if (v.is_number_integer()) {
    *out = v.get<int64_t>();
    return true;
  }
  if (!floats || !v.is_number_float()) return false;
  // 2^63 is exact as a double; the range check comes before the cast.
  const double d = v.get<double>();
  // The upper bound is exclusive because 2^63 itself does not fit. NaN fails the comparisons and
  // is refused through the negation; 1.5 is refused because it differs from its truncated value.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || d != std::trunc(d)) return false;
  *out = static_cast<int64_t>(d);
  return true;
}

}  // namespace

Status JSONError(const std::exception& e) {
  std::string text = "JSON 数据无效";
  if (const auto* parse = dynamic_cast<const Json::parse_error*>(&e)) {
    text = "JSON 语法错误（第 " + std::to_string(parse->byte) + " 字节附近）";
  } else if (const auto* type = dynamic_cast<const Json::type_error*>(&e)) {
    // The library raises type_error 316 when it serializes text that is not valid UTF-8.
    text = type->id == 316 ? "文本含有无效的 UTF-8 字节" : "JSON 值的类型不符合要求";
  } else if (dynamic_cast<const Json::out_of_range*>(&e) != nullptr) {
    text = "JSON 数值超出范围";
  }
  return Status::Error(text, ErrorKind::kInvalidArgument);
}

Result<Json> DecodeSingleJSON(std::string_view body, int64_t limit) {
  // Checked before parsing, so an oversized body costs no parse. A body of exactly `limit` bytes
  // passes, and zero or a negative limit turns the check off.
  if (limit > 0 && static_cast<int64_t>(body.size()) > limit) {
    return Status::Error("http: request body too large", ErrorKind::kInvalidArgument);
  }
  // Used only to detect a blank body; the parse below still reads from the first byte, so reported
  // positions count leading whitespace.
  size_t start = 0;
  while (start < body.size() && IsJsonSpace(body[start])) ++start;
  if (start == body.size()) return Status::Error("JSON 数据为空", ErrorKind::kInvalidArgument);
  // The stream form stops right after the first value, so the rest can be examined.
  std::istringstream in{std::string(body)};
  Json value;
  try {
    in >> value;
  } catch (const Json::exception& e) {
    return JSONError(e);
  }
  std::string rest;
  std::getline(in, rest, '\0');
  size_t i = 0;
  while (i < rest.size() && IsJsonSpace(rest[i])) ++i;
  if (i == rest.size()) return value;
  // Something follows: a broken tail reports its own error, a complete value the "multiple" one.
  Json second = Json::parse(rest.substr(i), nullptr, /*allow_exceptions=*/false);
  // The quiet parse gives no reason for its failure, so the tail is parsed again with exceptions
  // on. Byte positions then count from the start of the tail. If the tail begins with a complete
  // value, as in "2 x", the second parse succeeds and the "multiple" error below applies.
  if (second.is_discarded()) {
    try {
      std::istringstream tail{rest.substr(i)};
      Json probe;
      tail >> probe;
    } catch (const Json::exception& e) {
      return JSONError(e);
    }
  }
  return Status::Error("请求体包含多段 JSON 数据", ErrorKind::kInvalidArgument);
}

Result<StrictObject> StrictObject::From(const Json& value, std::string context) {
  if (value.is_null()) return StrictObject(Json::object(), std::move(context));
  if (!value.is_object()) {
    return Status::Error("json: cannot unmarshal " + std::string(value.type_name()) + " into object " +
                             context,
                         ErrorKind::kInvalidArgument);
  }
  return StrictObject(value, std::move(context));
}

// Records the key even when it is absent or null, so Finish accepts a null member as known. Both
// cases return nullptr, which makes the typed readers leave their output alone.
const Json* StrictObject::Member(std::string_view key) {
  seen_.emplace(key);
  auto it = value_.find(std::string(key));
  if (it == value_.end() || it->is_null()) return nullptr;
  return &*it;
}

void StrictObject::TypeError(std::string_view key, std::string_view want) {
  // Keeps the first mismatch; later ones do not replace it.
  if (!err_.ok()) return;
  err_ = Status::Error("json: cannot unmarshal into field " + context_ + (context_.empty() ? "" : ".") +
                           std::string(key) + " of type " + std::string(want),
                       ErrorKind::kInvalidArgument);
}

StrictObject& StrictObject::Text(std::string_view key, std::string* out) {
  if (const Json* v = Member(key)) {
    if (v->is_string()) *out = v->get<std::string>();
    else TypeError(key, "string");
  }
  return *this;
}

StrictObject& StrictObject::Int(std::string_view key, int64_t* out) {
  if (const Json* v = Member(key)) {
    // Floats are allowed here, so 1e3 reads as 1000, whereas IntList refuses the same number as an
    // element.
    if (!ReadInt64(*v, true, out)) TypeError(key, "int64");
  }
  return *this;
}

StrictObject& StrictObject::Bool(std::string_view key, bool* out) {
  if (const Json* v = Member(key)) {
    if (v->is_boolean()) *out = v->get<bool>();
    else TypeError(key, "bool");
  }
  return *this;
}

// An absent or null member leaves the optional as it was, so a caller starting from nullopt can
// tell it from an explicit false.
StrictObject& StrictObject::OptBool(std::string_view key, std::optional<bool>* out) {
  if (const Json* v = Member(key)) {
    if (v->is_boolean()) *out = v->get<bool>();
    else TypeError(key, "bool");
  }
  return *this;
}

StrictObject& StrictObject::OptText(std::string_view key, std::optional<std::string>* out) {
  if (const Json* v = Member(key)) {
    if (v->is_string()) *out = v->get<std::string>();
    else TypeError(key, "string");
  }
  return *this;
}

StrictObject& StrictObject::TextList(std::string_view key, std::vector<std::string>* out) {
  if (const Json* v = Member(key)) {
    if (!v->is_array()) return TypeError(key, "[]string"), *this;
    // Collected aside and moved out at the end, so a wrong element leaves the caller's list
    // untouched. On success the old contents are replaced, not extended.
    std::vector<std::string> items;
    for (const auto& e : *v) {
      if (!e.is_string()) return TypeError(key, "[]string"), *this;
      items.push_back(e.get<std::string>());
    }
    *out = std::move(items);
  }
  return *this;
}

StrictObject& StrictObject::IntList(std::string_view key, std::vector<int64_t>* out) {
  if (const Json* v = Member(key)) {
    if (!v->is_array()) return TypeError(key, "[]int"), *this;
    std::vector<int64_t> items;
    for (const auto& e : *v) {
      int64_t item = 0;
      // The comma expression records the error and returns the reader in one statement.
      if (!ReadInt64(e, false, &item)) return TypeError(key, "[]int"), *this;
      items.push_back(item);
    }
    *out = std::move(items);
  }
  return *this;
}

// Replaces the caller's map as a whole once all values have proved to be strings; entries are not
// merged.
StrictObject& StrictObject::TextMap(std::string_view key, std::map<std::string, std::string>* out) {
  if (const Json* v = Member(key)) {
    if (!v->is_object()) return TypeError(key, "map[string]string"), *this;
    std::map<std::string, std::string> items;
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (!it.value().is_string()) return TypeError(key, "map[string]string"), *this;
      items[it.key()] = it.value().get<std::string>();
    }
    *out = std::move(items);
  }
  return *this;
}

// Stores nullptr for an absent or null member and checks no type. The key counts as known, but
// whatever lies inside the member is left to the caller.
StrictObject& StrictObject::Raw(std::string_view key, const Json** out) {
  *out = Member(key);
  return *this;
}

Status StrictObject::Finish() {
  if (!err_.ok()) return err_;
  // Json keeps its keys sorted, so with "z" and "b" both unknown, "b" is reported whatever their
  // order in the text.
  for (auto it = value_.begin(); it != value_.end(); ++it) {
    if (!seen_.contains(it.key())) {
      return Status::Error("json: unknown field \"" + it.key() + "\"", ErrorKind::kInvalidArgument);
    }
  }
  return Status();
}

}  // namespace kelpo::core
