// The certificate key types a domain may choose, and the fresh key of each
// new order.
#pragma once

#include <array>
#include <string_view>

#include "backend/internal/acme/jws.h"

namespace kelpo::acme {

inline constexpr char kKeyRSA2048[] = "rsa2048";  // the default (also for an empty choice)
inline constexpr char kKeyRSA3072[] = "rsa3072";
inline constexpr char kKeyRSA4096[] = "rsa4096";
inline constexpr char kKeyECP256[] = "ec256";
inline constexpr char kKeyECP384[] = "ec384";
inline constexpr std::array<std::string_view, 5> kKeyTypes{kKeyRSA2048, kKeyRSA3072, kKeyRSA4096, kKeyECP256,
                                                           kKeyECP384};

// Empty or one of kKeyTypes.
bool IsValidKeyType(std::string_view key_type);
// A new key of the type; an unknown type → "证书密钥类型无效：<type>".
core::Result<EvpKeyPtr> GenerateCertificateKey(std::string_view key_type);

}  // namespace kelpo::acme
