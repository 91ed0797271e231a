// Small text helpers shared by every module.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelpo::core {

// Removes surrounding ASCII and Unicode white space (as Go's strings.TrimSpace).
std::string TrimSpace(std::string_view s);
bool IsBlank(std::string_view s);
// ASCII lower-casing; other bytes unchanged.
std::string ToLower(std::string_view s);
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
std::vector<std::string> Split(std::string_view s, char sep);
// The parts with `sep` between them.
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string HexLower(std::span<const uint8_t> bytes);
// Number of Unicode code points in UTF-8 text (invalid bytes count one each).
size_t RuneCount(std::string_view s);
// The longest prefix of `s` of at most `max_bytes` bytes that does not cut a
// UTF-8 sequence.
std::string_view UTF8Prefix(std::string_view s, size_t max_bytes);

}  // namespace kelpo::core
