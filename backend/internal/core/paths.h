// Lexical path handling with the semantics the stored configuration relies on
// (POSIX separators; "." for an empty result; no trailing slash).
#pragma once

#include <string>
#include <string_view>

namespace kelpo::core {

// Shortest equivalent path by purely lexical processing: collapses "//",
// removes "." elements, resolves ".." against preceding elements (never above
// "/" for rooted paths). Empty input gives ".".
std::string CleanPath(std::string_view path);
// Joins non-empty elements with "/" and cleans the result; all empty gives "".
std::string JoinPath(std::initializer_list<std::string_view> parts);
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);

}  // namespace kelpo::core
