// The pieces the DNS API request signatures are built from: RFC 3986
// percent-encoding, the sorted query string, the canonical header block and
// the canonical request that AWS Signature Version 4 and Huawei Cloud's
// SDK-HMAC-SHA256 share.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/internal/core/env.h"

namespace kelpo::dnsprovider {

using Params = std::vector<std::pair<std::string, std::string>>;

// Every byte except A-Z a-z 0-9 - _ . ~ as %XY (upper-case hex); space is %20.
std::string PercentEncode(std::string_view text);
// "%XY" sequences decoded; "+" kept as is. Malformed escapes are left alone.
std::string PercentDecode(std::string_view text);

// Encoded "k=v" pairs joined by "&", sorted by encoded key, then value.
std::string CanonicalQuery(const Params& params);
// Parses "a=1&b=%20" into decoded pairs (no sorting).
Params ParseQuery(std::string_view query);

// Each path segment encoded (as sent; "%" therefore becomes "%25"), "/" kept.
std::string CanonicalPath(std::string_view path);

// A request as the header-signing schemes see it.
struct SignableRequest {
  std::string method;
  std::string host;  // the Host header value
  std::string path;  // as sent
  Params query;      // decoded
  Params headers;    // extra headers to sign (e.g. Content-Type)
  std::string body;
};

struct CanonicalInput {
  std::string method;
  std::string canonical_uri;
  std::string canonical_query;
  Params headers;  // the signed headers: any case, any order
  std::string payload_hash;  // lower-case hex
};

// "method\nuri\nquery\nname:value\n...\n\nsigned;names\npayload_hash" with
// lower-cased, sorted names and trimmed, space-collapsed values.
std::string CanonicalRequest(const CanonicalInput& input);
// "content-type;host;x-sdk-date".
std::string SignedHeaderNames(const Params& headers);

// "20150830T123600Z".
std::string CompactUTC(core::TimePoint t);
// "2015-08-30T12:36:00Z".
std::string ISO8601UTC(core::TimePoint t);
// "2015-08-30".
std::string DateUTC(core::TimePoint t);
int64_t UnixSeconds(core::TimePoint t);

// Splits "https://host:port/base/path" into origin ("https://host:port"),
// host header value ("host:port", or "host" for default ports) and path.
struct URLParts {
  std::string origin;
  std::string host;
  std::string path;
};
URLParts SplitBaseURL(const std::string& url);

}  // namespace kelpo::dnsprovider
