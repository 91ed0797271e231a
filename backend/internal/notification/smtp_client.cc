/*
 * Speaks the client side of SMTP as pairs of one command and one reply. Command does this for the
 * public steps: it sends a line, lets ReadReply collect the answer and checks the code against a
 * range. The caller must keep the protocol's order: Hello first, then optionally StartTLS and
 * AuthPlain, then Mail, Rcpt, Data, WriteData and EndData. WriteData is the exception that reads
 * no reply, since the server answers after the end marker.
 */
#include "backend/internal/notification/smtp_client.h"

#include <cctype>

#include "backend/internal/core/base64.h"
#include "backend/internal/core/text.h"

namespace kelpo::notification {
namespace {

using core::ErrorKind;
using core::Status;

// The name given in EHLO: the client's own host name is of no use to the
// server and could reveal the machine's name.
constexpr char kGreetingName[] = "localhost";
// Together the two limits bound how much one reply can make the client store.
constexpr size_t kMaxReplyLine = 4096;
constexpr int kMaxReplyLines = 256;

// Server text as it may stand in a message: control characters become
// spaces and very long texts are cut.
std::string Printable(std::string_view text) {
  std::string out;
  for (const char c : text.substr(0, 512)) {
    const auto b = static_cast<unsigned char>(c);
    // The unsigned value keeps UTF-8 bytes above 0x7F, which a signed char would put below 0x20.
    out += b < 0x20 || b == 0x7F ? ' ' : c;
  }
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// In a reply of several lines a "-" after the code announces another line, and a space or nothing
// ends it. "250-a" followed by "250 b" gives code 250 and the text "a\nb".
core::Result<SMTPClient::Reply> SMTPClient::ReadReply() {
  Reply reply;
  for (int i = 0; i < kMaxReplyLines; ++i) {
    auto line = conn_->ReadLine(kMaxReplyLine);
    if (!line.ok()) return line.status();
    const std::string& l = *line;
    if (l.size() < 3 || !IsDigit(l[0]) || !IsDigit(l[1]) || !IsDigit(l[2]) || (l.size() > 3 && l[3] != ' ' && l[3] != '-')) {
      return Status::Error("SMTP 服务器的应答格式无效：" + Printable(l), ErrorKind::kUnavailable);
    }
    // Three digits were checked above, so stoi cannot throw.
    const int code = std::stoi(l.substr(0, 3));
    if (i > 0 && code != reply.code) {
      return Status::Error("SMTP 服务器的多行应答代码不一致：" + Printable(l), ErrorKind::kUnavailable);
    }
    reply.code = code;
    if (i > 0) reply.text += "\n";
    if (l.size() > 4) reply.text += l.substr(4);
    if (l.size() == 3 || l[3] == ' ') return reply;
  }
  return Status::Error("SMTP 服务器的应答过长", ErrorKind::kUnavailable);
}

Status SMTPClient::Send(std::string_view line) {
  // Commands are built from validated values; a line break would start a second command.
  if (line.find_first_of("\r\n") != std::string_view::npos) {
    return Status::Error("SMTP 命令包含换行符", ErrorKind::kInvalidArgument);
  }
  return conn_->Write(std::string(line) + "\r\n");
}

core::Result<SMTPClient::Reply> SMTPClient::Command(std::string_view line, int min, int max) {
  // An empty line means read without sending, as for the greeting, which the server sends unasked.
  if (!line.empty()) KELPO_RETURN_IF_ERROR(Send(line));
  auto reply = ReadReply();
  if (!reply.ok()) return reply.status();
  if (reply->code < min || reply->code > max) {
    std::string text = std::to_string(reply->code);
    if (!reply->text.empty()) text += " " + Printable(reply->text);
    return Status::Error("SMTP 服务器返回 " + text, ErrorKind::kUnavailable);
  }
  return reply;
}

Status SMTPClient::Ehlo() {
  // What was announced before STARTTLS must not count afterwards, so the list starts empty for
  // each EHLO.
  extensions_.clear();
  auto reply = Command(std::string("EHLO ") + kGreetingName, 250, 250);
  if (!reply.ok()) {
    // A server that predates ESMTP: plain HELO and no extensions.
    auto helo = Command(std::string("HELO ") + kGreetingName, 250, 250);
    // When HELO fails as well, the EHLO error is the one reported.
    return helo.ok() ? Status::OK() : reply.status();
  }
  const auto lines = core::Split(reply->text, '\n');
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    const size_t sp = l.find(' ');
    std::string keyword = l.substr(0, sp);
    for (char& c : keyword) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    extensions_[keyword] = sp == std::string::npos ? "" : l.substr(sp + 1);
  }
  return Status::OK();
}

Status SMTPClient::Hello() {
  auto greeting = Command("", 220, 220);
  if (!greeting.ok()) return greeting.status();
  return Ehlo();
}

bool SMTPClient::Extension(std::string_view name) const {
  std::string keyword(name);
  for (char& c : keyword) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return extensions_.count(keyword) > 0;
}

Status SMTPClient::StartTLS(const TLSSettings& settings) {
  auto reply = Command("STARTTLS", 220, 220);
  if (!reply.ok()) return reply.status();
  KELPO_RETURN_IF_ERROR(conn_->StartTLS(settings));
  return Ehlo();
}

Status SMTPClient::AuthPlain(const std::string& username, const std::string& password) {
  // The token is NUL, user, NUL, password. The NULs are built by length because a literal "\0"
  // would convert to an empty string.
  const std::string token = core::Base64Encode(std::string(1, '\0') + username + std::string(1, '\0') + password);
  // The range reaches up to 399 so that a 334 challenge comes back as a reply and can be aborted
  // below.
  auto reply = Command("AUTH PLAIN " + token, 235, 399);
  if (!reply.ok()) return reply.status();
  if (reply->code == 235) return Status::OK();
  // A challenge after a complete PLAIN response: abort the exchange.
  auto aborted = Command("*", 0, 999);
  // The range 0 to 999 accepts whatever code answers the "*", so an error here means that the
  // exchange itself broke.
  if (!aborted.ok()) return aborted.status();
  return Status::Error("SMTP 服务器返回意外的认证质询 " + std::to_string(reply->code), ErrorKind::kUnavailable);
}

Status SMTPClient::Mail(const std::string& from) {
  std::string line = "MAIL FROM:<" + from + ">";
  // The body may hold bytes above 0x7F, which is declared when the server offers the extension.
  if (Extension("8BITMIME")) line += " BODY=8BITMIME";
  return Command(line, 250, 259).status();
}

Status SMTPClient::Rcpt(const std::string& to) { return Command("RCPT TO:<" + to + ">", 250, 259).status(); }

Status SMTPClient::Data() { return Command("DATA", 354, 354).status(); }

// A line that begins with a dot gets a second one, so ".dot" travels as "..dot" and a line of one
// dot cannot end the mail early. The first character counts as a line start too.
Status SMTPClient::WriteData(std::string_view message) {
  std::string out;
  out.reserve(message.size() + 64);
  bool line_start = true;
  for (const char c : message) {
    if (line_start && c == '.') out += '.';
    out += c;
    line_start = c == '\n';
  }
  // The final CR LF puts the marker sent by EndData on a line of its own.
  if (!core::EndsWith(out, "\r\n")) out += "\r\n";
  return conn_->Write(out);
}

Status SMTPClient::EndData() { return Command(".", 250, 259).status(); }

Status SMTPClient::Quit() { return Command("QUIT", 221, 221).status(); }

}  // namespace kelpo::notification
