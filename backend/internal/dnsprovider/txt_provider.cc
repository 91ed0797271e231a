/*
 * Turns a challenge into a TXT record name and value, then leaves the write or removal to the
 * subclass's AddRecord or RemoveRecord.
 */
#include "backend/internal/dnsprovider/txt_provider.h"

#include "backend/internal/acme/jws.h"
#include "backend/internal/dnsprovider/record_names.h"

namespace kelpo::dnsprovider {

core::Status TXTRecordProvider::Present(const core::Context& ctx, const std::string& domain, const std::string&,
                                        const std::string& key_auth) {
  return AddRecord(ctx, ChallengeFQDN(domain), acme::DNS01Value(key_auth));
}

// Derives name and value again from the same inputs as Present, so nothing is stored between the
// calls.
core::Status TXTRecordProvider::CleanUp(const core::Context& ctx, const std::string& domain, const std::string&,
                                        const std::string& key_auth) {
  return RemoveRecord(ctx, ChallengeFQDN(domain), acme::DNS01Value(key_auth));
}

}  // namespace kelpo::dnsprovider
