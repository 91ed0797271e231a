/*
 * Turns bytes into unpadded Base64 text and back. Encoding works on groups of three bytes and then
 * a shorter tail, while decoding collects six bits per character and emits a byte whenever eight
 * are available.
 */
#include "backend/internal/secretstore/base64.h"

#include <array>

namespace kelpo::secretstore {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string EncodeRawStd(std::string_view bytes) {
  std::string out;
  // Rounds 4n/3 up to the exact length: 4 bytes give 18/3 = 6 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  // One leftover byte becomes two characters and two become three; the unused low bits are zero.
  if (rest > 0) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    if (rest == 2) v |= uint8_t(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

core::Result<std::string> DecodeRawStd(std::string_view text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  size_t groups = 0;
  for (size_t pos = 0; pos < text.size(); ++pos) {
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c == '\n' || c == '\r') continue;
    const int v = Value(c);
    if (v < 0) {
      // The position counts skipped line breaks too, so it indexes the original text.
      return core::Status::Error("illegal base64 data at input byte " + std::to_string(pos),
                                 core::ErrorKind::kInvalidArgument);
    }
    // Old bits shift out of the top harmlessly: the type is unsigned and at most the low 12 bits
    // are still needed.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    ++groups;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // A last group of one character carries 6 bits, too few for a byte; two or three characters give
  // one or two bytes.
  if (groups % 4 == 1) {
    return core::Status::Error("illegal base64 data at input byte " + std::to_string(text.size()),
                               core::ErrorKind::kInvalidArgument);
  }
  return out;
}

}  // namespace kelpo::secretstore
