/*
 * Builds the plain-text mail message: headers with encoded names and subject, an empty line, then
 * the body with uniform line ends. Header text stays as it is when it is printable ASCII and
 * otherwise becomes a chain of Q-encoded words, folded over several lines.
 */
#include "backend/internal/notification/message.h"

#include "backend/internal/config/email.h"
#include "backend/internal/core/text.h"

namespace kelpo::notification {
namespace {

constexpr std::string_view kWordStart = "=?UTF-8?Q?";
constexpr std::string_view kWordEnd = "?=";
// Counts the whole encoded word including its start and end marks.
constexpr size_t kMaxWord = 75;

bool NeedsEncoding(std::string_view text) {
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    // Control characters such as CR and LF count as well, so a line break in a subject is encoded
    // and cannot start a new header line.
    if ((b < ' ' || b > '~') && b != '\t') return true;
  }
  return false;
}

// Characters RFC 2047 allows literally in an encoded word in any position
// (also inside a display name); everything else is written as =XX.
bool IsLiteral(unsigned char b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '!' || b == '*' ||
         b == '+' || b == '-' || b == '/';
}

std::string QEncodeBytes(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b == ' ') {
      // Q encoding writes a blank as "_", so a real underscore is not a literal and becomes "=5F".
      out += '_';
    } else if (IsLiteral(b)) {
      out += static_cast<char>(b);
    } else {
      out += '=';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

// Length of the UTF-8 sequence starting at s[i] (1 for stray bytes), so one
// character is never split across two encoded words.
size_t SequenceLength(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  // A sequence cut off by the end of the text is treated as single stray bytes, which keeps the
  // later substr within the text.
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

bool HasAddressPunctuation(std::string_view text) {
  return text.find_first_of("()<>[]:;@\\,.\"") != std::string_view::npos;
}

std::string QuotedString(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

}  // namespace

std::string EncodeHeaderText(std::string_view text) {
  if (!NeedsEncoding(text)) return std::string(text);
  // 75 less 10 for the start and 2 for the end leaves 63 characters.
  const size_t room = kMaxWord - kWordStart.size() - kWordEnd.size();
  std::string out, word;
  const auto flush = [&] {
    // The line break and blank fold the header; decoders drop this white space between
    // neighbouring encoded words.
    if (!out.empty()) out += "\r\n ";
    out.append(kWordStart).append(word).append(kWordEnd);
    word.clear();
  };
  for (size_t i = 0; i < text.size();) {
    const size_t n = SequenceLength(text, i);
    const std::string piece = QEncodeBytes(text.substr(i, n));
    // A Chinese character takes 9 characters as "=XX=XX=XX", so seven fill the 63 exactly and the
    // eighth opens a new word. A piece has at most 12 characters and thus fits into an empty word.
    if (!word.empty() && word.size() + piece.size() > room) flush();
    word += piece;
    i += n;
  }
  // Text that needs encoding is not empty, so there is a last word left to write.
  flush();
  return out;
}

std::string FormatAddress(std::string_view address, std::string_view name) {
  const auto parsed = config::ParseAddrSpec(address);
  // An address that does not parse is used as given; this function reports no error.
  const std::string addr = parsed.ok() ? *parsed : std::string(address);
  const std::string display = core::TrimSpace(name);
  if (display.empty()) return addr;
  std::string shown;
  // Encoding is tested before quoting because encoded words are not recognised inside a quoted
  // string. Punctuation such as a comma is encoded along the way.
  if (NeedsEncoding(display)) {
    shown = EncodeHeaderText(display);
  } else if (HasAddressPunctuation(display)) {
    shown = QuotedString(display);
  } else {
    shown = display;
  }
  return shown + " <" + addr + ">";
}

std::string NormalizeCRLF(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16 + 2);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      // Skips the LF of a CRLF pair, so the pair gives one line end and not two; a lone CR or LF
      // also becomes CRLF.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\r\n";
    } else if (text[i] == '\n') {
      out += "\r\n";
    } else {
      out += text[i];
    }
  }
  // Empty text therefore yields a single line end.
  if (!core::EndsWith(out, "\r\n")) out += "\r\n";
  return out;
}

std::string BuildMessage(const MailContent& mail, core::TimePoint now, const UTCOffsetFn& zone) {
  std::string to;
  for (const auto& r : mail.recipients) {
    if (!to.empty()) to += ", ";
    to += FormatAddress(r, "");
  }
  std::string msg;
  msg += "From: " + FormatAddress(mail.sender, mail.sender_name) + "\r\n";
  msg += "To: " + to + "\r\n";
  msg += "Subject: " + EncodeHeaderText(mail.subject) + "\r\n";
  msg += "Date: " + FormatMailDate(now, zone) + "\r\n";
  msg += "MIME-Version: 1.0\r\n";
  msg += "Content-Type: text/plain; charset=UTF-8\r\n";
  msg += "Content-Transfer-Encoding: 8bit\r\n";
  // The empty line ends the headers; whatever follows it is body.
  msg += "\r\n";
  msg += NormalizeCRLF(mail.text);
  return msg;
}

}  // namespace kelpo::notification
