/*
 * Works on the text alone: the name is normalised, its dots are located, and the result is cut
 * after the second or third dot from the end.
 */
#include "backend/internal/domain/zone.h"

#include <array>
#include <vector>

#include "backend/internal/core/text.h"

namespace kelpo::domain {

std::string ZoneOf(std::string_view name) {
  std::string n = core::ToLower(core::TrimSpace(name));
  if (n.starts_with("*.")) n.erase(0, 2);
  while (n.ends_with(".")) n.pop_back();
  std::vector<size_t> dots;
  for (size_t i = 0; i < n.size(); ++i) {
    if (n[i] == '.') dots.push_back(i);
  }
  // Returning here also guarantees the two dots indexed below.
  if (dots.size() < 2) return n;
  const std::string_view tld = std::string_view(n).substr(dots.back() + 1);
  // For "a.example.co.uk" the dots are at 1, 9 and 12, giving start 10 and length 2: "co".
  const std::string_view second =
      std::string_view(n).substr(dots[dots.size() - 2] + 1, dots.back() - dots[dots.size() - 2] - 1);
  static constexpr std::array<std::string_view, 8> kSecondLevels{"com", "net", "org", "gov", "edu", "ac", "co", "or"};
  bool under_registry = false;
  if (tld.size() == 2) {
    for (std::string_view s : kSecondLevels) under_registry = under_registry || s == second;
  }
  if (!under_registry) return n.substr(dots[dots.size() - 2] + 1);
  // "example.com.cn" has two dots, so it is already the whole zone.
  if (dots.size() < 3) return n;
  return n.substr(dots[dots.size() - 3] + 1);
}

}  // namespace kelpo::domain
