/*
 * Cuts the input into canned answers once, at construction, then hands them out in order, whatever
 * the request says. SplitAnswers finds the separators, and ParseAnswer reads each piece through
 * NextLine, which moves the caller's view forward, so what is left after the empty line is the
 * body.
 */
#include "fuzz/replay_http.h"

#include <charconv>

#include "backend/internal/core/text.h"

namespace kelpo::fuzz {
namespace {

constexpr std::string_view kSeparator = "\n%%\n";
// A client never holds a conversation longer than this; more answers are ignored.
constexpr size_t kMaxAnswers = 64;

std::string_view NextLine(std::string_view* rest) {
  const size_t end = rest->find('\n');
  std::string_view line = rest->substr(0, end);
  rest->remove_prefix(end == std::string_view::npos ? rest->size() : end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

httpclient::Response ParseAnswer(std::string_view text) {
  httpclient::Response r;
  const std::string_view status = NextLine(&text);
  // Only the leading digits count, so "404 Not Found" gives 404, while "abc", "99" and "1000" all
  // become 200.
  if (std::from_chars(status.data(), status.data() + status.size(), r.status).ec != std::errc() || r.status < 100 ||
      r.status > 999) {
    r.status = 200;
  }
  while (!text.empty()) {
    const std::string_view line = NextLine(&text);
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    r.headers.emplace(core::ToLower(core::TrimSpace(line.substr(0, colon))),
                      std::string(core::TrimSpace(line.substr(colon + 1))));
  }
  r.body = std::string(text);
  return r;
}

}  // namespace

std::vector<httpclient::Response> SplitAnswers(std::string_view input) {
  std::vector<httpclient::Response> answers;
  // Input that ends in a separator adds no empty last answer: "200\n%%\n" gives one, as nothing
  // remains after the cut.
  while (!input.empty() && answers.size() < kMaxAnswers) {
    const size_t end = input.find(kSeparator);
    answers.push_back(ParseAnswer(input.substr(0, end)));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + kSeparator.size());
  }
  return answers;
}

ReplayHTTP::ReplayHTTP(std::string_view input, std::string extra_header, std::string extra_value)
    : answers_(SplitAnswers(input)), extra_header_(std::move(extra_header)), extra_value_(std::move(extra_value)) {}

core::Result<httpclient::Response> ReplayHTTP::Do(const core::Context&, const httpclient::Request&) {
  if (next_ >= answers_.size()) return core::Status::Error("连接失败", core::ErrorKind::kUnavailable);
  httpclient::Response r = answers_[next_++];
  if (!extra_header_.empty() && r.headers.find(extra_header_) == r.headers.end()) {
    // next_ has already moved on, so the suffix counts from 1: a value "n" becomes "n1" on the
    // first answer and "n2" on the second, which keeps added values distinct.
    r.headers.emplace(extra_header_, extra_value_ + std::to_string(next_));
  }
  return r;
}

}  // namespace kelpo::fuzz
