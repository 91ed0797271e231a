/*
 * Sets the limits for reading a request head and turns the outcome into a status. PrepareParser
 * comes before the read; afterwards HeadErrorStatus deals with a failed read and JudgeHead with a
 * complete head.
 */
#include "desktop/request_head.h"

#include <iterator>
#include <limits>

#include "backend/internal/httpapi/http.h"

namespace kelpo::desktop {

namespace http = boost::beast::http;

bool IsParseError(const boost::beast::error_code& ec) {
  // bad_target serves just to reach the category that the HTTP parser's errors share.
  return ec.category() == boost::beast::error_code(http::error::bad_target).category();
}

void PrepareParser(RequestParser& parser) {
  parser.header_limit(kHeadLimit);
  // The route's limit is set once the head is known; until then the
  // parser must not judge Content-Length itself.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
}

int HeadErrorStatus(const boost::beast::error_code& ec, std::string_view* refusal) {
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    *refusal = "请求头过大";
    return 431;
  }
  // end_of_stream and partial_message are in the parser's category too, but mean that the peer
  // closed, so they fall through to 0.
  if (IsParseError(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message) {
    *refusal = "请求格式无效";
    return 400;
  }
  return 0;  // closed, reset or too slow
}

HeadVerdict JudgeHead(RequestParser& parser) {
  const auto& head = parser.get();
  if (static_cast<size_t>(std::distance(head.begin(), head.end())) > kMaxHeaderFields) {
    return {.refuse_status = 431, .refusal = "请求头字段过多"};
  }
  httpapi::Request probe;
  probe.target = std::string(head.target());
  probe.ParseTarget();
  HeadVerdict verdict;
  verdict.rule = BodyRuleFor(std::string_view(head.method_string().data(), head.method_string().size()), probe.path);
  // A chunked body has no Content-Length and passes here; the body_limit set below stops it while
  // it is read.
  if (const auto length = parser.content_length(); length && *length > static_cast<uint64_t>(verdict.rule.limit)) {
    verdict.refuse_status = 413;
    verdict.refusal = verdict.rule.refusal;
    return verdict;
  }
  parser.body_limit(static_cast<uint64_t>(verdict.rule.limit));
  return verdict;
}

}  // namespace kelpo::desktop
