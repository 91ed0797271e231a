// What the listener does with the bytes of one request: the Beast parser with
// our limits reads the head, the head is judged (field count, the route's body
// limit against Content-Length), then the body is read in pieces under the
// route's limit, as the connection does.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include <boost/beast/core/flat_buffer.hpp>

#include "desktop/request_head.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using kelpo::desktop::kBodyPieceSize;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  beast::flat_buffer buffer(kelpo::desktop::kHeadLimit + kBodyPieceSize);  // as the connection's
  kelpo::desktop::RequestParser parser;
  kelpo::desktop::PrepareParser(parser);
  beast::error_code ec;
  size_t at = 0;
  // One read_some: tops the buffer up from the input and lets the parser take
  // what it can. False once nothing more can happen (`ec` tells why).
  auto step = [&]() -> bool {
    const size_t n = std::min(size - at, buffer.max_size() - buffer.size());
    if (n > 0) {
      auto dst = buffer.prepare(n);
      std::memcpy(dst.data(), data + at, n);
      buffer.commit(n);
      at += n;
    }
    const size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == http::error::need_more || (!ec && used == 0)) {
      ec = {};
      if (at < size) return true;
      // The peer closed: as Beast's own reads do, the end of a message only
      // after some of it came.
      if (parser.got_some()) {
        parser.put_eof(ec);
      } else {
        ec = http::error::end_of_stream;
      }
      return false;
    }
    if (ec == http::error::need_buffer) ec = {};
    return !ec;
  };
  // Every step consumes input or fills a piece, so this bounds a stuck parser.
  const size_t max_steps = 2 * size + 16;
  size_t steps = 0;
  while (!parser.is_header_done() && steps++ < max_steps && step()) {
  }
  if (ec) {
    std::string_view refusal;
    (void)kelpo::desktop::HeadErrorStatus(ec, &refusal);
    return 0;
  }
  if (!parser.is_header_done()) return 0;
  const kelpo::desktop::HeadVerdict verdict = kelpo::desktop::JudgeHead(parser);
  if (verdict.refuse_status != 0) return 0;
  auto piece = std::make_unique<char[]>(kBodyPieceSize);
  uint64_t body_bytes = 0;
  while (!parser.is_done() && steps++ < max_steps) {
    auto& body = parser.get().body();
    body.data = piece.get();
    body.size = kBodyPieceSize;
    body.more = true;
    const bool more = step();
    body_bytes += kBodyPieceSize - parser.get().body().size;
    if (!more) break;
  }
  if (ec == http::error::body_limit) return 0;
  // A body the parser accepted never passes the route's limit.
  if (!ec && body_bytes > static_cast<uint64_t>(verdict.rule.limit)) __builtin_trap();
  return 0;
}
