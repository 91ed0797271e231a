/*
 * Produces the headers that authenticate a request under AWS Signature Version 4. SignV4 gathers
 * the headers to be signed, reduces the request to its canonical text and passes that to
 * SigV4Signature, which derives a key for the day, region and service and signs with it.
 */
#include "backend/internal/dnsprovider/aws_sigv4.h"

#include "backend/internal/core/digest.h"

namespace kelpo::dnsprovider {

std::string SigV4Signature(const std::string& canonical_request, const std::string& secret_access_key,
                           const std::string& amz_date, const std::string& region, const std::string& service) {
  // "20300102T030405Z" gives "20300102", the day to which the key and the scope are bound.
  const std::string date = amz_date.substr(0, 8);
  const std::string scope = date + "/" + region + "/" + service + "/aws4_request";
  const std::string to_sign =
      "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + core::Hex(core::Sha256(canonical_request));
  // Each step's raw digest is the key of the next, so the order of date, region and service is
  // fixed; hex is used only for the final result.
  std::string key = core::HmacSha256("AWS4" + secret_access_key, date);
  key = core::HmacSha256(key, region);
  key = core::HmacSha256(key, service);
  key = core::HmacSha256(key, "aws4_request");
  return core::Hex(core::HmacSha256(key, to_sign));
}

Params SignV4(const SignableRequest& request, const AWSCredentials& credentials, const std::string& region,
              const std::string& service, core::TimePoint now) {
  const std::string amz_date = CompactUTC(now);
  Params added{{"X-Amz-Date", amz_date}};
  if (!credentials.session_token.empty()) added.emplace_back("X-Amz-Security-Token", credentials.session_token);
  Params signed_headers = request.headers;
  // Host is signed here but not returned, so the sender has to add it with the same value, as
  // APICaller::Signed does.
  signed_headers.emplace_back("Host", request.host);
  signed_headers.insert(signed_headers.end(), added.begin(), added.end());
  const std::string canonical = CanonicalRequest({request.method, CanonicalPath(request.path),
                                                  CanonicalQuery(request.query), signed_headers,
                                                  core::Hex(core::Sha256(request.body))});
  const std::string signature =
      SigV4Signature(canonical, credentials.secret_access_key, amz_date, region, service);
  // Appended last because it holds the signature and so cannot be part of what is signed. Its
  // scope and header names must repeat those used above, or the service computes a different
  // signature.
  added.emplace_back("Authorization", "AWS4-HMAC-SHA256 Credential=" + credentials.access_key_id + "/" +
                                          amz_date.substr(0, 8) + "/" + region + "/" + service +
                                          "/aws4_request, SignedHeaders=" + SignedHeaderNames(signed_headers) +
                                          ", Signature=" + signature);
  return added;
}

}  // namespace kelpo::dnsprovider
