// Unicode character classes needed by the password and user-name rules,
// decided per code point without depending on the process locale.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelpo::passwordpolicy {

// Decodes UTF-8; every invalid byte becomes U+FFFD, as a range loop over text would.
std::u32string DecodeUTF8(std::string_view text);

// Code points up to 255 with the control property (C0, DEL and C1).
bool IsLatin1Control(char32_t c);
// Any Unicode white-space character (ASCII spaces, NEL, NBSP and the Zs/Zl/Zp spaces).
bool IsUnicodeSpace(char32_t c);
// Unicode decimal digits (general category Nd), ASCII 0-9 included.
bool IsDecimalDigit(char32_t c);
// Unicode letters (general category L*).
bool IsLetter(char32_t c);
// Equal code point by code point when upper and lower case of a letter
// (any script) count as the same; nothing is trimmed.
bool EqualIgnoringUnicodeCase(std::string_view a, std::string_view b);

}  // namespace kelpo::passwordpolicy
