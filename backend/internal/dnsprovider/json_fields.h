// Reading fields of a service's JSON answer without trusting its shape: a
// member of the wrong type reads as absent instead of throwing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kelpo::dnsprovider {

// The member's text; numbers are written out (IDs come as either). "" when absent.
std::string TextField(const nlohmann::json& object, std::string_view key);
bool BoolField(const nlohmann::json& object, std::string_view key);
std::optional<int64_t> IntField(const nlohmann::json& object, std::string_view key);
// The member when it is an array / object, else an empty one.
const nlohmann::json& ArrayField(const nlohmann::json& object, std::string_view key);
const nlohmann::json& ObjectField(const nlohmann::json& object, std::string_view key);

}  // namespace kelpo::dnsprovider
