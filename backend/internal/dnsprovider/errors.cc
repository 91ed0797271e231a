/*
 * Holds the marker errors for provider building and wraps messages around them, so callers can
 * test for a condition without comparing text.
 */
#include "backend/internal/dnsprovider/errors.h"

namespace kelpo::dnsprovider {

// Function-local statics: one distinct value per condition for the whole process.
const core::Status& ErrProviderUnavailable() {
  static const core::Status marker = core::Status::Error("", core::ErrorKind::kUnavailable);
  return marker;
}
const core::Status& ErrInvalidDelegatedDomain() {
  static const core::Status marker = core::Status::Error("", core::ErrorKind::kInvalidArgument);
  return marker;
}
const core::Status& ErrInvalidDelegatedCredentials() {
  // Has the same kind and empty text as the invalid-domain marker, so the kind alone cannot tell
  // the two apart; callers need the marker itself.
  static const core::Status marker = core::Status::Error("", core::ErrorKind::kInvalidArgument);
  return marker;
}
const core::Status& ErrDelegatedProviderUnavailable() {
  static const core::Status marker = core::Status::Error("", core::ErrorKind::kUnavailable);
  return marker;
}

core::Status MarkedError(const core::Status& marker, std::string message) {
  return core::Status::Wrap(std::move(message), marker);
}

}  // namespace kelpo::dnsprovider
