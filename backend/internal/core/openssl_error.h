// Text of OpenSSL's most recent error, for messages of failed calls.
#pragma once

#include <string>

namespace kelpo::core {

// `what` followed by ": " and OpenSSL's first queued error (when there is
// one); the error queue is cleared so later calls start clean.
std::string OpenSSLErrorText(const std::string& what);

}  // namespace kelpo::core
