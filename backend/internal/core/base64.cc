/*
 * Turns bytes into Base64 text and back for two alphabets that differ only in their last two
 * symbols. One encoder and one decoder do the work, and the public functions choose the alphabet,
 * the padding and whether line breaks are skipped. The padded decoder checks the length and strips
 * the padding itself before it hands over the rest.
 */
#include "backend/internal/core/base64.h"

#include <cstdint>

namespace kelpo::core {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of four: 4 bytes give (4 + 2) / 3 * 4 = 8. Unpadded text may need
  // less.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The uint8_t casts matter where char is signed: 0xff would otherwise widen to -1 and set the
    // bits of its neighbours.
    const uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  // One leftover byte needs two symbols and two leftover bytes need three. "f" is 0x66, which
  // splits into 25 and 32, so it becomes "Zg" and padding adds 3 - 1 = 2 signs.
  if (rest > 0) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    if (rest == 2) v |= uint8_t(bytes[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

int Value(unsigned char c, const char* alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == static_cast<unsigned char>(alphabet[62])) return 62;
  if (c == static_cast<unsigned char>(alphabet[63])) return 63;
  return -1;
}

// The position counts from zero; callers pass the text length when the length itself is wrong and
// no single byte is to blame.
Status Illegal(size_t pos) {
  return Status::Error("Base64 数据在第 " + std::to_string(pos) + " 字节处无效", ErrorKind::kInvalidArgument);
}

// Decodes unpadded text; with `skip_newlines` CR and LF are ignored.
Result<std::string> DecodeRaw(std::string_view text, const char* alphabet, bool skip_newlines) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  size_t groups = 0;
  for (size_t pos = 0; pos < text.size(); ++pos) {
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    if (skip_newlines && (c == '\n' || c == '\r')) continue;
    const int v = Value(c, alphabet);
    if (v < 0) return Illegal(pos);
    // Old bits simply shift out of the top; only the lowest `bits` bits still count. After four
    // symbols that number runs 6, 4, 2, 0, with a byte written at the last three.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    ++groups;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Here groups counts symbols. A lone last symbol carries 6 bits, too few for a byte: "Zm9vY" has
  // 5, and 5 % 4 is 1.
  if (groups % 4 == 1) return Illegal(text.size());
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) { return Encode(bytes, kStd, true); }

Result<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return Illegal(text.size());
  // At most two signs are stripped. A third one stays in the text, where the decoder refuses it as
  // outside the alphabet.
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  return DecodeRaw(text.substr(0, text.size() - padding), kStd, false);
}

std::string Base64RawEncode(std::string_view bytes) { return Encode(bytes, kStd, false); }
Result<std::string> Base64RawDecode(std::string_view text) { return DecodeRaw(text, kStd, true); }

std::string Base64URLEncode(std::string_view bytes) { return Encode(bytes, kURL, false); }
Result<std::string> Base64URLDecode(std::string_view text) { return DecodeRaw(text, kURL, true); }

}  // namespace kelpo::core
