// An outbound HTTP client that answers every request with the next answer cut
// from the fuzz input, so a client's whole conversation is driven by it.
//
// Answers are separated by a line "%%". Each answer is a status line, header
// lines "name: value", an empty line and the body; a status line that is not
// a number reads as 200. Once the answers run out every request fails as an
// unreachable peer would, which ends any conversation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "backend/internal/httpclient/client.h"

namespace kelpo::fuzz {

std::vector<httpclient::Response> SplitAnswers(std::string_view input);

class ReplayHTTP : public httpclient::Client {
 public:
  // `extra_header` (name lower-cased), when set, is added to every answer that lacks it.
  explicit ReplayHTTP(std::string_view input, std::string extra_header = {}, std::string extra_value = {});
  core::Result<httpclient::Response> Do(const core::Context& ctx, const httpclient::Request& request) override;

 private:
  std::vector<httpclient::Response> answers_;
  size_t next_ = 0;
  std::string extra_header_;
  std::string extra_value_;
};

}  // namespace kelpo::fuzz
