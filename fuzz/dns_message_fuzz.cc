// DNS replies from the resolvers and name servers the propagation check asks:
// every reading of a reply, for the names the check asks about.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "backend/internal/acme/dns_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace acme = kelpo::acme;
  const acme::DnsMessage message(data, data + size);
  const std::string name = "_acme-challenge.www.example.com";
  (void)acme::ZoneFromSoaReply(message, name);
  (void)acme::ZoneFromSoaReply(message, "example.com");
  (void)acme::CnameTarget(message, name);
  for (const auto& host : acme::NameServerHosts(message)) (void)acme::GlueAddresses(message, host);
  (void)acme::GlueAddresses(message, "ns1.example.com");
  (void)acme::AnswerAddresses(message, AF_INET);
  (void)acme::AnswerAddresses(message, AF_INET6);
  (void)acme::TxtValues(message);
  return 0;
}
