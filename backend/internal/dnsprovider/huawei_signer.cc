/*
 * Builds the two headers that authenticate a Huawei Cloud request. The request is reduced to one
 * canonical text, whose SHA-256 is joined with the timestamp, and an HMAC keyed with the secret
 * key turns that into the signature.
 */
#include "backend/internal/dnsprovider/huawei_signer.h"

#include "backend/internal/core/digest.h"

namespace kelpo::dnsprovider {

std::string HuaweiCanonicalURI(std::string_view path) {
  std::string uri = CanonicalPath(path);
  // "/v2/zones" is signed as "/v2/zones/"; a path already ending in a slash gets no second one.
  if (uri.empty() || uri.back() != '/') uri += '/';
  return uri;
}

std::string HuaweiSignature(const std::string& canonical_request, const std::string& secret_key,
                            const std::string& sdk_date) {
  const std::string to_sign = "SDK-HMAC-SHA256\n" + sdk_date + "\n" + core::Hex(core::Sha256(canonical_request));
  return core::Hex(core::HmacSha256(secret_key, to_sign));
}

Params SignHuawei(const SignableRequest& request, const std::string& access_key, const std::string& secret_key,
                  core::TimePoint now) {
  const std::string sdk_date = CompactUTC(now);
  Params signed_headers = request.headers;
  // Host and the date must join the list before it is used: the canonical text and the
  // SignedHeaders names both come from it and have to agree.
  signed_headers.emplace_back("Host", request.host);
  signed_headers.emplace_back("X-Sdk-Date", sdk_date);
  const std::string canonical =
      CanonicalRequest({request.method, HuaweiCanonicalURI(request.path), CanonicalQuery(request.query),
                        signed_headers, core::Hex(core::Sha256(request.body))});
  return {{"X-Sdk-Date", sdk_date},
          {"Authorization", "SDK-HMAC-SHA256 Access=" + access_key + ", SignedHeaders=" +
                                SignedHeaderNames(signed_headers) +
                                ", Signature=" + HuaweiSignature(canonical, secret_key, sdk_date)}};
}

}  // namespace kelpo::dnsprovider
