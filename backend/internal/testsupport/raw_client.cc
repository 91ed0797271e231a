/*
 * Speaks HTTP over a plain TCP socket, with just enough parsing to tell where one answer ends.
 * ReadResponse collects bytes until a whole answer is there and keeps the surplus in pending_,
 * which the next ReadResponse starts from and Readable takes into account. The free functions work
 * on the text of an answer it returned.
 */
#include "backend/internal/testsupport/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>

#include "backend/internal/core/text.h"

namespace kelpo::testsupport {
namespace {

using Clock = std::chrono::steady_clock;

int MillisLeft(Clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

// The socket moves into fd_ only after connect succeeds, so an early return leaves ok() false and
// the local handle closes the descriptor. The source port stays 0, which lets the kernel choose
// one.
RawClient::RawClient(int port, const std::string& source) {
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1) return;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return;
  fd_ = std::move(fd);
}

bool RawClient::Send(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
    // kill the test process.
    const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RawClient::Readable(std::chrono::milliseconds timeout) {
  // Bytes already taken off the socket are invisible to poll, so they are checked first.
  if (!pending_.empty()) return true;
  pollfd p{fd_.get(), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

namespace {

// Where a chunked body that starts at `at` ends (after its last chunk and
// the empty trailer), or npos while it is incomplete.
size_t ChunkedEnd(const std::string& data, size_t at) {
  for (;;) {
    const size_t line_end = data.find("\r\n", at);
    if (line_end == std::string::npos) return std::string::npos;
    const size_t size = std::strtoul(data.substr(at, line_end - at).c_str(), nullptr, 16);
    // For "3\r\nabc\r\n0\r\n\r\n" from 0, the first pass moves to 1 + 2 + 3 + 2 = 8; there the
    // zero chunk's line ends at 9, and the body ends at 13.
    if (size == 0) return data.size() >= line_end + 4 ? line_end + 4 : std::string::npos;
    at = line_end + 2 + size + 2;
    if (at > data.size()) return std::string::npos;
  }
}

}  // namespace

std::string DechunkedBody(const std::string& response) {
  size_t at = response.find("\r\n\r\n");
  if (at == std::string::npos) return "";
  at += 4;
  std::string body;
  for (;;) {
    const size_t line_end = response.find("\r\n", at);
    if (line_end == std::string::npos) return body;
    const size_t size = std::strtoul(response.substr(at, line_end - at).c_str(), nullptr, 16);
    if (size == 0) return body;
    body += response.substr(line_end + 2, size);
    at = line_end + 2 + size + 2;
  }
}

// The deadline covers the whole answer, not each read. Chunked framing takes precedence over
// Content-Length, and with neither header the answer is taken to end at its head.
std::string RawClient::ReadResponse(std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  std::string data = std::move(pending_);
  pending_.clear();
  for (;;) {
    const size_t head_end = data.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const std::string head = data.substr(0, head_end + 4);
      const std::string length = HeaderOf(head, "Content-Length");
      const size_t total = core::ToLower(HeaderOf(head, "Transfer-Encoding")) == "chunked"
                               ? ChunkedEnd(data, head_end + 4)
                               : head_end + 4 + (length.empty() ? 0 : std::strtoul(length.c_str(), nullptr, 10));
      if (total != std::string::npos && data.size() >= total) {
        // Anything past this answer belongs to the next one on the same connection.
        pending_ = data.substr(total);
        return data.substr(0, total);
      }
    }
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, MillisLeft(until)) <= 0) return "";
    char buf[16384];
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n <= 0) return "";
    data.append(buf, static_cast<size_t>(n));
  }
}

// Data that still arrives is read and dropped, since the end of the stream shows only after it.
bool RawClient::WaitClosed(std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  for (;;) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, MillisLeft(until)) <= 0) return false;
    char buf[16384];
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n <= 0) return true;  // end of stream or reset
  }
}

int StatusOf(const std::string& response) {
  if (!response.starts_with("HTTP/1.")) return 0;
  // In "HTTP/1.1 413" the code occupies positions 9 to 11.
  return std::atoi(response.substr(9, 3).c_str());
}

// Begins at the first line break, which skips the status line, and stops at the blank line, so the
// body is never searched. The first match wins, whatever its case.
std::string HeaderOf(const std::string& response, const std::string& name) {
  const std::string wanted = core::ToLower(name) + ":";
  size_t at = response.find("\r\n");
  while (at != std::string::npos && at + 2 < response.size()) {
    const size_t end = response.find("\r\n", at + 2);
    const std::string line = response.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
    if (line.empty()) break;
    if (core::ToLower(line).starts_with(wanted)) return std::string(core::TrimSpace(line.substr(wanted.size())));
    at = end;
  }
  return "";
}

}  // namespace kelpo::testsupport
