/*
 * Computes the request signature from a canonical form of the parameters, so their order in
 * `params` does not matter.
 */
#include "backend/internal/dnsprovider/aliyun_signer.h"

#include "backend/internal/core/base64.h"
#include "backend/internal/core/digest.h"

namespace kelpo::dnsprovider {

std::string AliyunSignature(const std::string& method, const Params& params, const std::string& access_key_secret) {
  Params signed_params;
  for (const auto& p : params) {
    if (p.first != "Signature") signed_params.push_back(p);
  }
  // The query is encoded a second time here: a space in a value, already "%20", enters the signed
  // text as "%2520".
  const std::string to_sign = method + "&" + PercentEncode("/") + "&" + PercentEncode(CanonicalQuery(signed_params));
  return core::Base64Encode(core::HmacSha1(access_key_secret + "&", to_sign));
}

}  // namespace kelpo::dnsprovider
