// Reading DNS replies: the records the propagation check needs, on c-ares'
// parsers. Names come back lower-cased, without the trailing dot.
#pragma once

#include <string>
#include <vector>

#include "backend/internal/core/status.h"

namespace kelpo::acme {

using DnsMessage = std::vector<unsigned char>;

// Lower-cased, without the trailing dot: the form names are compared in.
std::string CanonicalName(const std::string& name);

// The zone a SOA query for `name` reveals: `name` itself when the answer holds
// its SOA, or the owner of the SOA a negative answer carries in its authority
// section; empty when the reply shows neither.
std::string ZoneFromSoaReply(const DnsMessage& message, const std::string& name);

// The target of the CNAME owned by `name` in the answer section; empty when none.
std::string CnameTarget(const DnsMessage& message, const std::string& name);

// The name server host names of an NS answer.
std::vector<std::string> NameServerHosts(const DnsMessage& message);

// Addresses the additional section gives for `host` (glue), IPv4 first.
std::vector<std::string> GlueAddresses(const DnsMessage& message, const std::string& host);

// The addresses of an A or AAAA answer, as text.
std::vector<std::string> AnswerAddresses(const DnsMessage& message, int family);

// The TXT values of an answer; the strings of one record are joined into one value.
core::Result<std::vector<std::string>> TxtValues(const DnsMessage& message);

}  // namespace kelpo::acme
