/*
 * Derives the identifier under which a CA is asked about a certificate, reads the CA's answer and
 * picks a moment to renew. The identifier comes from the leaf certificate's authority key
 * identifier and serial number. The answer is checked from the outside in: size, JSON shape,
 * window, then the optional explanation and poll delay, so a bad optional part costs only that
 * part while a bad window fails the whole parse. The parsed window is then what the random pick
 * works on.
 */
#include "backend/internal/acme/renewal_info.h"

#include <openssl/bn.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "backend/internal/certificate/pem.h"
#include "backend/internal/core/base64.h"
#include "backend/internal/core/openssl_handles.h"
#include "backend/internal/core/text.h"
#include "backend/internal/core/timefmt.h"

namespace kelpo::acme {
namespace {

using core::Status;

constexpr size_t kMaxRenewalInfoBytes = 64 * 1024;
// A CA asking for less than a minute (or more than a week) between polls
// is taken as a mistake rather than obeyed.
constexpr core::Duration kMinPoll = std::chrono::minutes(1);
constexpr core::Duration kMaxPoll = std::chrono::hours(24 * 7);

Status Malformed(const std::string& why) { return Status::Error("续期信息格式无效：" + why); }

// The INTEGER's content octets as DER writes them: big-endian, with a
// leading zero when the top bit is set (serials are positive).
std::string SerialOctets(const ASN1_INTEGER* serial) {
  const core::BignumPtr bn(ASN1_INTEGER_to_BN(serial, nullptr));
  if (!bn) return {};
  std::string out(static_cast<size_t>(BN_num_bytes(bn.get())), '\0');
  BN_bn2bin(bn.get(), reinterpret_cast<unsigned char*>(out.data()));
  // Serial 0x87654321 becomes the five octets 00 87 65 43 21, while 0x1234 stays 12 34. A zero
  // serial has no bytes in the big number and becomes a single 00, so an empty result means only
  // that the conversion failed.
  if (out.empty() || (static_cast<unsigned char>(out[0]) & 0x80) != 0) out.insert(out.begin(), '\0');
  return out;
}

}  // namespace

core::Result<std::string> CertificateID(std::string_view pem) {
  auto cert = certificate::ParseLeafCertificate(pem);
  if (!cert.ok()) return cert.status();
  const ASN1_OCTET_STRING* key_id = X509_get0_authority_key_id(cert->get());
  if (key_id == nullptr || ASN1_STRING_length(key_id) <= 0) return Status::Error("证书缺少颁发机构密钥标识");
  const std::string aki(reinterpret_cast<const char*>(ASN1_STRING_get0_data(key_id)),
                        static_cast<size_t>(ASN1_STRING_length(key_id)));
  const std::string serial = SerialOctets(X509_get0_serialNumber(cert->get()));
  if (serial.empty()) return Status::Error("读取证书序列号失败");
  return core::Base64URLEncode(aki) + "." + core::Base64URLEncode(serial);
}

core::Result<RenewalInfo> ParseRenewalInfo(std::string_view body, std::string_view retry_after, core::TimePoint now) {
  if (body.size() > kMaxRenewalInfoBytes) return Malformed("响应过大");
  // With exceptions switched off, invalid JSON gives a discarded value, which is not an object and
  // so takes the same error path as a JSON array or number.
  const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return Malformed("不是 JSON 对象");
  auto window = j.find("suggestedWindow");
  if (window == j.end() || !window->is_object()) return Malformed("缺少 suggestedWindow");
  // A missing field, a value that is not a string and an unreadable time all come back as no
  // value, and the caller reports them with one error.
  auto instant = [&](const char* key) -> std::optional<core::TimePoint> {
    auto it = window->find(key);
    if (it == window->end() || !it->is_string()) return std::nullopt;
    return core::ParseRFC3339(it->get<std::string>());
  };
  const std::optional<core::TimePoint> start = instant("start"), end = instant("end");
  if (!start || !end) return Malformed("窗口时间无效");
  if (*end <= *start) return Malformed("窗口结束时间不晚于开始时间");
  RenewalInfo info{*start, *end, "", now + kDefaultRenewalInfoPoll};
  if (auto url = j.find("explanationURL"); url != j.end() && url->is_string()) {
    info.explanation_url = url->get<std::string>().substr(0, 2048);
  }
  const std::string seconds = core::TrimSpace(std::string(retry_after));
  // At most nine digits are accepted, which std::stoll can hold. "3" is raised to one minute and
  // "21600" gives six hours; an HTTP date, a sign or a longer number leaves the 12-hour default in
  // place.
  if (!seconds.empty() && seconds.size() <= 9 && std::all_of(seconds.begin(), seconds.end(), ::isdigit)) {
    const core::Duration wait = std::chrono::seconds(std::stoll(seconds));
    info.next_poll = now + std::clamp(wait, kMinPoll, kMaxPoll);
  }
  return info;
}

core::TimePoint PickRenewalInstant(const RenewalInfo& info, core::Env* env) {
  const core::Duration span = info.window_end - info.window_start;
  // Also keeps the modulo below from dividing by zero, and a negative span from turning into a
  // huge unsigned one.
  if (span <= core::Duration::zero()) return info.window_start;
  uint64_t r = 0;
  std::array<uint8_t, sizeof r> bytes{};
  if (!env->RandomBytes(bytes).ok()) return info.window_start;
  for (uint8_t b : bytes) r = (r << 8) | b;
  // The remainder is always smaller than the span, so the end is never picked: with a span of 10
  // ticks, r = 27 gives the start plus 7.
  return info.window_start + core::Duration(static_cast<int64_t>(r % static_cast<uint64_t>(span.count())));
}

}  // namespace kelpo::acme
