// The provider-building failures callers tell apart beneath any wrapping.
// Each is a fixed error value found with Status::Contains; the value carries
// no text of its own, since the message around it names the provider or the
// cause after the fixed words ("…：其他服务商", "…: cname").
#pragma once

#include <string>

#include "backend/internal/core/status.h"

namespace kelpo::dnsprovider {

// "DNS 服务商适配器尚未开放"
const core::Status& ErrProviderUnavailable();
// "CNAME 委派域名无效"
const core::Status& ErrInvalidDelegatedDomain();
// "CNAME 委派凭据无效"
const core::Status& ErrInvalidDelegatedCredentials();
// "CNAME 委派目标 Provider 不可用"
const core::Status& ErrDelegatedProviderUnavailable();

// `message` (the fixed words plus any detail) as an error that contains `marker`.
core::Status MarkedError(const core::Status& marker, std::string message);

}  // namespace kelpo::dnsprovider
