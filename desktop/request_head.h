// How the listener reads a request head: the Beast parser's limits, and the
// verdict on a parsed head (refused, or the body rule its route allows),
// kept apart from the connection so the decision can be exercised alone.
#pragma once

#include <utility>  // before Asio: Boost 1.74 uses std::exchange without it

#include <boost/beast/core/error.hpp>
#include <boost/beast/http.hpp>

#include <cstddef>
#include <string_view>

#include "desktop/body_limits.h"

namespace kelpo::desktop {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

inline constexpr size_t kHeadLimit = 16 << 10;
inline constexpr size_t kMaxHeaderFields = 100;
// The body is read in pieces of this size; the connection's buffer holds a
// head and one piece.
inline constexpr size_t kBodyPieceSize = 64 << 10;

// A fresh parser's limits, before the head is read.
void PrepareParser(RequestParser& parser);

struct HeadVerdict {
  int refuse_status = 0;  // non-zero: answer this status with `refusal`
  std::string_view refusal;
  BodyRule rule;
};

// An error of the HTTP parser itself (the request is malformed), as opposed
// to one of the connection.
bool IsParseError(const boost::beast::error_code& ec);

// The answer owed to a failed head read: 431, 400, or 0 when the peer went
// away and nothing is to be answered.
int HeadErrorStatus(const boost::beast::error_code& ec, std::string_view* refusal);

// Judges a completely parsed head and, when it passes, sets the parser's body
// limit to the route's.
HeadVerdict JudgeHead(RequestParser& parser);

}  // namespace kelpo::desktop
