/*
 * Works on UTF-8 text byte by byte, without a locale. Trimming decodes just the two- and
 * three-byte sequences that can be white space, while counting and cutting rely on the bit
 * patterns of lead and continuation bytes. The remaining helpers treat text as plain bytes.
 */
#include "backend/internal/core/text.h"

namespace kelpo::core {
namespace {

// Length of a Unicode white-space character at the front of s (0 if none).
size_t SpaceAt(std::string_view s, size_t i) {
  unsigned char c = s[i];
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // Decodes n bytes at i, or gives 0, which matches no space below, when the text ends too soon.
  // For U+3000 (E3 80 80) the lead byte gives 3 << 12 and the others add nothing: 0x3000.
  auto cp_at = [&](size_t n) -> uint32_t {
    if (i + n > s.size()) return 0;
    if (n == 2) return ((s[i] & 0x1F) << 6) | (s[i + 1] & 0x3F);
    return ((s[i] & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
  };
  if (c == 0xC2) {
    uint32_t cp = cp_at(2);
    if (cp == 0x85 || cp == 0xA0) return 2;
  } else if (c == 0xE1 || c == 0xE2 || c == 0xE3) {
    uint32_t cp = cp_at(3);
    if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
        cp == 0x202F || cp == 0x205F || cp == 0x3000) {
      return 3;
    }
  }
  return 0;
}

// Tries starts one, two and three bytes back, and accepts one only if the space there reaches
// exactly to `end`. A final U+3000 is thus found at n = 3.
size_t SpaceEndingAt(std::string_view s, size_t end) {
  for (size_t n = 1; n <= 3 && n <= end; ++n) {
    if (SpaceAt(s, end - n) == n) return n;
  }
  return 0;
}

}  // namespace

std::string TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    size_t n = SpaceAt(s, b);
    if (n == 0) break;
    b += n;
  }
  while (e > b) {
    size_t n = SpaceEndingAt(s, e);
    if (n == 0) break;
    e -= n;
  }
  return std::string(s.substr(b, e - b));
}

bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& part : parts) {
    // Compares addresses, not contents, so an empty first part still gets its separator: {"", "a"}
    // with "," gives ",a".
    if (&part != &parts.front()) out += sep;
    out += part;
  }
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool EndsWith(std::string_view s, std::string_view x) {
  return s.size() >= x.size() && s.substr(s.size() - x.size()) == x;
}

// Empty fields are kept: "a,,b" gives three parts, and empty input gives one empty part.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string HexLower(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    // The lead byte sets the length: 0xE5 >> 4 is 0xE, so three bytes. A truncated sequence or a
    // wrong continuation byte falls back to 1, so the scan moves on by one byte.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (i + len > s.size()) len = 1;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
        len = 1;
        break;
      }
    }
    i += len;
    ++n;
  }
  return n;
}

std::string_view UTF8Prefix(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // s[end] is the first byte left out, and exists because s is longer than max_bytes. "密码" cut at
  // 5 steps back over bytes 5 and 4 to the lead byte at 3, leaving "密".
  size_t end = max_bytes;
  // Back over continuation bytes to the start of the sequence that would be cut.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace kelpo::core
