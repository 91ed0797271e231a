// Names and values of the dns-01 TXT record as the API clients write them:
// the record's full name, the zone it falls in, its name relative to that
// zone, and the quoted form record-set APIs expect.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelpo::dnsprovider {

// "_acme-challenge.<domain>": lower-cased, without a trailing dot or a "*." prefix.
std::string ChallengeFQDN(std::string_view domain);
// Lower-cased, without the trailing dot.
std::string CanonicalDNSName(std::string_view name);

// The names a zone holding `fqdn` could have, most specific first: `fqdn`
// itself, then each parent with at least two labels.
std::vector<std::string> ZoneCandidates(const std::string& fqdn);
// The longest of `zones` (any case, trailing dot or not) that is `fqdn` or a
// parent of it, in canonical form; "" when none is.
std::string LongestZone(const std::string& fqdn, const std::vector<std::string>& zones);
// `fqdn` relative to `zone`: "_acme-challenge.www", or "@" for the apex.
std::string RelativeName(const std::string& fqdn, const std::string& zone);

// "\"value\"" (the value of a dns-01 record needs no escaping).
std::string QuoteTXT(std::string_view value);
// Removes one pair of surrounding quotes, if present.
std::string UnquoteTXT(std::string_view text);

}  // namespace kelpo::dnsprovider
