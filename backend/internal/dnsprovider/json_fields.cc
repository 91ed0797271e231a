/*
 * Reads members of parsed JSON by key. The readers share one lookup that yields null for a missing
 * key or a value that is not an object, then check the member's type before converting it, so a
 * mismatch ends in the reader's default.
 */
#include "backend/internal/dnsprovider/json_fields.h"

namespace kelpo::dnsprovider {
namespace {

const nlohmann::json* Member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::string TextField(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* m = Member(object, key);
  if (m == nullptr) return "";
  if (m->is_string()) return m->get<std::string>();
  // The integer 42 reads as "42"; fractions, booleans and null give "".
  if (m->is_number_integer()) return m->dump();
  return "";
}

bool BoolField(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* m = Member(object, key);
  return m != nullptr && m->is_boolean() && m->get<bool>();
}

std::optional<int64_t> IntField(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* m = Member(object, key);
  if (m == nullptr || !m->is_number_integer()) return std::nullopt;
  return m->get<int64_t>();
}

const nlohmann::json& ArrayField(const nlohmann::json& object, std::string_view key) {
  // Static, so the returned reference stays valid after the call. A member that is found is a
  // reference into the caller's document and lasts only as long as that does.
  static const nlohmann::json empty = nlohmann::json::array();
  const nlohmann::json* m = Member(object, key);
  return m != nullptr && m->is_array() ? *m : empty;
}

const nlohmann::json& ObjectField(const nlohmann::json& object, std::string_view key) {
  static const nlohmann::json empty = nlohmann::json::object();
  const nlohmann::json* m = Member(object, key);
  return m != nullptr && m->is_object() ? *m : empty;
}

}  // namespace kelpo::dnsprovider
