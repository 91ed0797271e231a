/*
 * Reads one e-mail address by moving a cursor over the text from left to right. ParseAddrSpec runs
 * the parser once and then requires that only blanks are left; IsPlainEmailAddress further demands
 * that the result equals the normalized input. The local part and the domain share the cursor, so
 * each step must consume exactly what it accepted before the next one looks at the front. The
 * first failure comes back as an invalid-argument status.
 */
#include "backend/internal/config/email.h"

#include "backend/internal/config/net_text.h"
#include "backend/internal/core/hostport.h"
#include "backend/internal/core/text.h"

namespace kelpo::config {
namespace {

using core::Status;

// A real U+FFFD in the input decodes to this value too, but with size 3, so callers also test for
// size 1 before calling the bytes invalid.
constexpr char32_t kRuneError = 0xFFFD;

// One UTF-8 code point; invalid input yields (kRuneError, 1).
std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  // Size 0 marks the end of input; QuotedString relies on it to notice a missing closing quote.
  if (s.empty()) return {kRuneError, 0};
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  // Lead bytes above 0xF4 were given length 3 by the line before, so this test is what rejects
  // them. It also keeps the loop from reading past a sequence that is cut short.
  if (n == 0 || c > 0xF4 || s.size() < n) return {kRuneError, 1};
  char32_t r = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {kRuneError, 1};
    r = (r << 6) | (b(i) & 0x3F);
  }
  const char32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
  // Refuses overlong forms, surrogates and values past the end of Unicode: E0 80 80 decodes to 0,
  // below the three-byte minimum of 0x800.
  if (r < min[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
  return {r, n};
}

bool IsVchar(char32_t r) { return (r >= '!' && r <= '~') || r >= 0x80; }
bool IsWSP(char32_t r) { return r == ' ' || r == '\t'; }

bool IsAtext(char32_t r, bool dot) {
  switch (r) {
    case '.':
      return dot;
    case '(': case ')': case '<': case '>': case '[': case ']': case ':': case ';': case '@':
    case '\\': case ',': case '"':
      return false;
    // Blanks and control characters land here and are refused, which is how an atom ends at a
    // space.
    default:
      return IsVchar(r);
  }
}

Status Fail(std::string msg) { return Status::Error(std::move(msg), core::ErrorKind::kInvalidArgument); }

// A cursor over the text, following RFC 5322's addr-spec grammar.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  bool Empty() const { return s_.empty(); }
  char Peek() const { return s_[0]; }
  void SkipSpace() {
    while (!s_.empty() && (s_[0] == ' ' || s_[0] == '\t')) s_.remove_prefix(1);
  }
  bool Consume(char c) {
    if (s_.empty() || s_[0] != c) return false;
    s_.remove_prefix(1);
    return true;
  }

  // dot-atom: atext runs separated by single dots.
  core::Result<std::string> DotAtom() {
    size_t i = 0;
    while (i < s_.size()) {
      auto [r, size] = DecodeRune(s_.substr(i));
      if (r == kRuneError && size == 1) return Fail("地址含有无效的 UTF-8 字节");
      if (!IsAtext(r, true)) break;
      i += size;
    }
    if (i == 0) return Fail("地址格式无效");
    std::string atom(s_.substr(0, i));
    // The cursor moves before the dot checks, so a failed call leaves it behind the atom; AddrSpec
    // returns at once on failure and never reads on from there.
    s_.remove_prefix(i);
    if (atom.front() == '.') return Fail("地址以点开头");
    if (atom.find("..") != std::string::npos) return Fail("地址含有连续的点");
    if (atom.back() == '.') return Fail("地址以点结尾");
    return atom;
  }

  // quoted-string, returned without its quotes and escapes.
  core::Result<std::string> QuotedString() {
    // Starts behind the opening quote, which the caller has only peeked at.
    size_t i = 1;
    std::string out;
    bool escaped = false;
    while (true) {
      auto [r, size] = DecodeRune(s_.substr(i));
      if (size == 0) return Fail("引号未闭合");
      if (r == kRuneError && size == 1) return Fail("引号内含有无效的 UTF-8 字节");
      if (escaped) {
        if (!IsVchar(r) && !IsWSP(r)) return Fail("引号内含有非法字符");
        escaped = false;
      } else if (r == '"') {
        break;
      } else if (r == '\\') {
        escaped = true;
        i += size;
        continue;
      } else if (!((IsVchar(r) && r != '"' && r != '\\') || IsWSP(r))) {
        return Fail("引号内含有非法字符");
      }
      out.append(s_.substr(i, size));
      i += size;
    }
    // i stands on the closing quote, hence the extra one: for "a\"b"@x it is 5, six bytes are
    // dropped and the cursor rests on @.
    s_.remove_prefix(i + 1);
    return out;
  }

  // domain-literal: "[" dtext "]" holding an IP address.
  core::Result<std::string> DomainLiteral() {
    Consume('[');
    std::string dtext;
    while (true) {
      if (s_.empty()) return Fail("方括号域名未闭合");
      if (s_[0] == ']') break;
      auto [r, size] = DecodeRune(s_);
      if (r == kRuneError && size == 1) return Fail("方括号域名含有无效的 UTF-8 字节");
      if (r == '[' || r == '\\' || !IsVchar(r)) return Fail("方括号域名含有非法字符");
      dtext.append(s_.substr(0, size));
      s_.remove_prefix(size);
    }
    Consume(']');
    if (core::ClassifyIP(dtext) == core::IPKind::kNone) return Fail("方括号域名不是有效的 IP 地址");
    return "[" + dtext + "]";
  }

  core::Result<std::string> AddrSpec() {
    SkipSpace();
    if (Empty()) return Fail("缺少邮箱地址");
    const bool quoted = Peek() == '"';
    core::Result<std::string> local = quoted ? QuotedString() : DotAtom();
    if (!local.ok()) return local.status();
    if (quoted && local->empty()) return Fail("邮箱用户名为空");
    if (!Consume('@')) return Fail("邮箱地址缺少 @");
    SkipSpace();
    if (Empty()) return Fail("邮箱地址缺少域名");
    core::Result<std::string> domain = Peek() == '[' ? DomainLiteral() : DotAtom();
    if (!domain.ok()) return domain.status();
    return *local + "@" + *domain;
  }

 private:
  std::string_view s_;
};

}  // namespace

core::Result<std::string> ParseAddrSpec(std::string_view text) {
  Parser p(text);
  auto addr = p.AddrSpec();
  if (!addr.ok()) return addr.status();
  p.SkipSpace();
  if (!p.Empty()) {
    if (p.Peek() == '(') return Fail("邮箱地址不能包含注释");
    return Fail("只能填写一个邮箱地址");
  }
  return addr;
}

bool IsPlainEmailAddress(std::string_view value) {
  const std::string lowered = core::ToLower(core::TrimSpace(value));
  if (lowered.empty()) return false;
  auto addr = ParseAddrSpec(lowered);
  // A quoted local part cannot pass, because losing its quotes makes the result shorter than the
  // text.
  return addr.ok() && *addr == lowered;
}

}  // namespace kelpo::config
