/*
 * Decodes UTF-8 and classifies single code points for the password and user-name rules. DecodeUTF8
 * comes first, and the predicates work on the code points it yields. ASCII is answered by plain
 * comparisons, while letters beyond it and case mapping go through one shared C.UTF-8 locale
 * object. Decimal digits come from a table instead, and IsLetter uses that table to correct the
 * locale's answer.
 */
#include "backend/internal/passwordpolicy/unicode_class.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>

namespace kelpo::passwordpolicy {
namespace {

// glibc's built-in C.UTF-8 locale carries the full Unicode classification; it
// is opened once and never changes, so sharing it between threads is safe.
locale_t UnicodeLocale() {
  // The static is initialised once even when several threads arrive together. Only LC_CTYPE is
  // requested, as classification and case mapping need nothing else.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

// First code point of every run of ten Nd digits above Latin-1.
constexpr std::array<char32_t, 64> kDigitZeros = {
    0x0660,  0x06F0,  0x07C0,  0x0966,  0x09E6,  0x0A66,  0x0AE6,  0x0B66,  0x0BE6,  0x0C66,
    0x0CE6,  0x0D66,  0x0DE6,  0x0E50,  0x0ED0,  0x0F20,  0x1040,  0x1090,  0x17E0,  0x1810,
    0x1946,  0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,  0xA8D0,
    0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066, 0x110F0,
    0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0, 0x11950,
    0x11C50, 0x11D50, 0x11DA0, 0x11F50, 0x16A60, 0x16AC0, 0x16B50, 0x1E140, 0x1E2F0, 0x1E4F0,
    0x1E950, 0x1FBF0, 0x1D7CE, 0x1D7D8};

}  // namespace

std::u32string DecodeUTF8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    int len = 0;
    // min is the smallest code point that needs this many bytes. It rejects overlong forms: C0 80
    // decodes to 0, which is below 0x80, so both bytes become U+FFFD.
    char32_t cp = 0, min = 0;
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    } else if ((b0 & 0xE0) == 0xC0) {
      len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4, cp = b0 & 0x07, min = 0x10000;
    }
    // A stray continuation byte leaves len at 0. The length test also keeps the loop below from
    // reading past the end of a truncated sequence.
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      out.push_back(0xFFFD);
      // Advance one byte only, so a valid character that starts inside the broken sequence is
      // still decoded.
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

bool IsLatin1Control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool IsDecimalDigit(char32_t c) {
  if (c >= '0' && c <= '9') return true;
  // No Latin-1 character beyond ASCII 0-9 is a decimal digit; superscripts such as U+00B2 have
  // another category.
  if (c < 0x100) return false;
  if (c >= 0x1D7CE && c <= 0x1D7FF) return true;  // mathematical digits: five runs of ten
  return std::any_of(kDigitZeros.begin(), kDigitZeros.end(),
                     [c](char32_t zero) { return c >= zero && c < zero + 10; });
}

bool IsLetter(char32_t c) {
  // Setting bit 0x20 folds upper case onto lower case: 'A' (0x41) becomes 'a' (0x61), while '['
  // (0x5B) becomes '{' and falls outside the range.
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  // The decoder's replacement for a bad byte must not satisfy the letter rule.
  if (c == 0xFFFD) return false;
  // glibc also files non-ASCII digits under "alpha"; they are digits here.
  return iswalpha_l(static_cast<wint_t>(c), UnicodeLocale()) && !IsDecimalDigit(c);
}

bool EqualIgnoringUnicodeCase(std::string_view a, std::string_view b) {
  const std::u32string ra = DecodeUTF8(a), rb = DecodeUTF8(b);
  // Case mapping here is one code point to one, so texts of different length cannot match: "ß" and
  // "SS" differ.
  if (ra.size() != rb.size()) return false;
  const locale_t loc = UnicodeLocale();
  for (size_t i = 0; i < ra.size(); ++i) {
    if (ra[i] == rb[i]) continue;
    const auto x = static_cast<wint_t>(ra[i]), y = static_cast<wint_t>(rb[i]);
    // Both directions are tried because some pairs meet in only one: σ and final ς keep different
    // lower-case forms but share the upper-case Σ.
    if (towlower_l(x, loc) == towlower_l(y, loc) || towupper_l(x, loc) == towupper_l(y, loc)) continue;
    return false;
  }
  return true;
}

}  // namespace kelpo::passwordpolicy
