/*
 * Hashes a canonical form of the request into a string to sign, then signs that with a key chained
 * from the secret, the date and the service, so a derived key fits one UTC day and one service.
 */
#include "backend/internal/dnsprovider/tc3_signer.h"

#include <chrono>

#include "backend/internal/core/digest.h"
#include "backend/internal/dnsprovider/canonical.h"

namespace kelpo::dnsprovider {

std::string TC3Authorization(const TC3Request& request, const std::string& secret_id, const std::string& secret_key) {
  // The date comes from the request's own timestamp, not from the clock, so scope, key and signed
  // time agree even around midnight UTC.
  const std::string date = DateUTC(core::TimePoint(std::chrono::seconds(request.timestamp)));
  const Params headers{{"content-type", request.content_type}, {"host", request.host}};
  const std::string canonical =
      CanonicalRequest({"POST", "/", "", headers, core::Hex(core::Sha256(request.payload))});
  const std::string scope = date + "/" + request.service + "/tc3_request";
  const std::string to_sign = "TC3-HMAC-SHA256\n" + std::to_string(request.timestamp) + "\n" + scope + "\n" +
                              core::Hex(core::Sha256(canonical));
  std::string key = core::HmacSha256("TC3" + secret_key, date);
  key = core::HmacSha256(key, request.service);
  key = core::HmacSha256(key, "tc3_request");
  return "TC3-HMAC-SHA256 Credential=" + secret_id + "/" + scope + ", SignedHeaders=" + SignedHeaderNames(headers) +
         ", Signature=" + core::Hex(core::HmacSha256(key, to_sign));
}

}  // namespace kelpo::dnsprovider
