/*
 * Reads DNS replies in two ways. Where the section or the owner of a record matters, Records walks
 * the raw message and the callers filter its list; where the answer as a whole is wanted, a c-ares
 * parser does the work. Results allocated by c-ares go into owning pointers whose deleters match
 * the kind of data. Names are compared in canonical form on both sides. An unreadable message
 * gives an empty result, except in TxtValues, which reports an error.
 */
#include "backend/internal/acme/dns_message.h"

#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>

#include <memory>

#include "backend/internal/core/text.h"

namespace kelpo::acme {
namespace {

using core::Status;

struct HostentDeleter {
  void operator()(hostent* h) const { ares_free_hostent(h); }
};
using HostentPtr = std::unique_ptr<hostent, HostentDeleter>;

struct DataDeleter {
  void operator()(void* p) const { ares_free_data(p); }
};

struct StringDeleter {
  void operator()(char* s) const { ares_free_string(s); }
};

enum class Section { kAnswer, kAuthority, kAdditional };

// `rdata` points into the message and is not a copy, so a record is valid only while that message
// lives unchanged.
struct Record {
  Section section;
  std::string owner;  // canonical
  int type;
  const unsigned char* rdata;
  size_t rdlength;
};

// DNS numbers are big-endian: the bytes 1 and 2 read as 258. The caller must have checked that two
// bytes are there.
int Read16(const unsigned char* p) { return (p[0] << 8) | p[1]; }

// Expands the (possibly compressed) name at `at`; false on a malformed message.
bool ExpandName(const DnsMessage& message, const unsigned char* at, std::string* name, long* length) {
  char* raw = nullptr;
  // `length` receives the bytes the name takes up at `at`, not the length of its text. A name that
  // is just a compression pointer takes 2, however long it expands to, and callers step forward by
  // that.
  if (ares_expand_name(at, message.data(), static_cast<int>(message.size()), &raw, length) != ARES_SUCCESS) {
    return false;
  }
  std::unique_ptr<char, StringDeleter> owned(raw);
  *name = CanonicalName(raw);
  return true;
}

// Every resource record of the reply; a malformed tail is left out, which
// only makes the caller see fewer records.
std::vector<Record> Records(const DnsMessage& message) {
  std::vector<Record> records;
  // The counts at offsets 4 to 10 are read without further checks, so the whole fixed header has
  // to be present first.
  if (message.size() < NS_HFIXEDSZ) return records;
  const unsigned char* const begin = message.data();
  const unsigned char* const end = begin + message.size();
  const unsigned char* p = begin + NS_HFIXEDSZ;
  std::string name;
  long length = 0;
  // The questions are of no interest, but their names vary in length, so they must be walked to
  // find where the answers start.
  for (int q = Read16(begin + 4); q > 0; --q) {
    if (!ExpandName(message, p, &name, &length) || end - p < length + NS_QFIXEDSZ) return records;
    p += length + NS_QFIXEDSZ;
  }
  const std::pair<Section, int> sections[] = {
      {Section::kAnswer, Read16(begin + 6)}, {Section::kAuthority, Read16(begin + 8)},
      {Section::kAdditional, Read16(begin + 10)}};
  // The sections follow one another without markers. Only the counts tell them apart, so the walk
  // must keep this order and step over each record exactly.
  for (const auto& [section, count] : sections) {
    for (int i = 0; i < count; ++i) {
      // The type and the data length are read only once the 10 fixed bytes after the name are
      // known to be there. An A record named by a pointer moves `p` by 2 + 10 + 4 = 16 bytes in
      // all.
      if (!ExpandName(message, p, &name, &length) || end - p < length + NS_RRFIXEDSZ) return records;
      p += length;
      const int type = Read16(p);
      const size_t rdlength = static_cast<size_t>(Read16(p + 8));
      p += NS_RRFIXEDSZ;
      // Measures what is left rather than forming a pointer that may lie past the end. It also
      // means each record kept has all of its `rdlength` bytes readable.
      if (static_cast<size_t>(end - p) < rdlength) return records;
      records.push_back({section, name, type, p, rdlength});
      p += rdlength;
    }
  }
  return records;
}

std::string AddressText(int family, const void* bytes) {
  char text[INET6_ADDRSTRLEN] = {};
  return inet_ntop(family, bytes, text, sizeof text) != nullptr ? text : "";
}

}  // namespace

// "Example.COM." becomes "example.com", and the root "." becomes the empty string.
std::string CanonicalName(const std::string& name) {
  std::string out = core::ToLower(name);
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

std::string ZoneFromSoaReply(const DnsMessage& message, const std::string& name) {
  const std::string wanted = CanonicalName(name);
  ares_soa_reply* raw = nullptr;
  // Only the verdict of this parse is used, as a check that the answer's SOA is well formed; the
  // owner comes from the record walk, since the parsed structure does not carry it.
  const bool soa_answer = ares_parse_soa_reply(message.data(), static_cast<int>(message.size()), &raw) == ARES_SUCCESS;
  std::unique_ptr<ares_soa_reply, DataDeleter> soa(raw);
  const std::vector<Record> records = Records(message);
  bool answered = false;
  for (const Record& r : records) {
    if (r.section != Section::kAnswer) continue;
    answered = true;
    // An answer SOA under another owner follows a CNAME and says nothing about `name`.
    if (soa_answer && r.type == ns_t_soa && r.owner == wanted) return wanted;
  }
  // Any answer record rules out the authority section: after a CNAME, an SOA there would describe
  // the target's zone and not that of `name`.
  if (answered) return "";
  for (const Record& r : records) {
    if (r.section != Section::kAuthority || r.type != ns_t_soa || r.owner.empty()) continue;
    if (r.owner == wanted || wanted.ends_with("." + r.owner)) return r.owner;
  }
  return "";
}

std::string CnameTarget(const DnsMessage& message, const std::string& name) {
  const std::string wanted = CanonicalName(name);
  for (const Record& r : Records(message)) {
    if (r.section != Section::kAnswer || r.type != ns_t_cname || r.owner != wanted) continue;
    std::string target;
    long length = 0;
    // The target may be compressed, with pointers back into earlier parts of the reply, so it is
    // expanded against the whole message and not from the record's data alone.
    if (ExpandName(message, r.rdata, &target, &length)) return target;
  }
  return "";
}

std::vector<std::string> NameServerHosts(const DnsMessage& message) {
  hostent* raw = nullptr;
  std::vector<std::string> hosts;
  if (ares_parse_ns_reply(message.data(), static_cast<int>(message.size()), &raw) != ARES_SUCCESS) return hosts;
  HostentPtr host(raw);
  // c-ares returns the name servers of an NS reply as the aliases of the host entry.
  for (char** alias = host->h_aliases; alias != nullptr && *alias != nullptr; ++alias) {
    hosts.push_back(CanonicalName(*alias));
  }
  return hosts;
}

std::vector<std::string> GlueAddresses(const DnsMessage& message, const std::string& host) {
  const std::string wanted = CanonicalName(host);
  std::vector<std::string> v4, v6;
  for (const Record& r : Records(message)) {
    if (r.section != Section::kAdditional || r.owner != wanted) continue;
    // The length check comes first because the conversion reads a fixed 4 bytes for IPv4 and 16
    // for IPv6, whatever the record claims to hold.
    if (r.type == ns_t_a && r.rdlength == 4) v4.push_back(AddressText(AF_INET, r.rdata));
    if (r.type == ns_t_aaaa && r.rdlength == 16) v6.push_back(AddressText(AF_INET6, r.rdata));
  }
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

std::vector<std::string> AnswerAddresses(const DnsMessage& message, int family) {
  hostent* raw = nullptr;
  const int len = static_cast<int>(message.size());
  // Any family other than AF_INET6 is parsed as an A reply.
  const int rc = family == AF_INET6 ? ares_parse_aaaa_reply(message.data(), len, &raw, nullptr, nullptr)
                                    : ares_parse_a_reply(message.data(), len, &raw, nullptr, nullptr);
  std::vector<std::string> out;
  if (rc != ARES_SUCCESS || raw == nullptr) return out;
  HostentPtr host(raw);
  for (char** addr = host->h_addr_list; addr != nullptr && *addr != nullptr; ++addr) {
    out.push_back(AddressText(host->h_addrtype, *addr));
  }
  return out;
}

core::Result<std::vector<std::string>> TxtValues(const DnsMessage& message) {
  ares_txt_ext* raw = nullptr;
  const int rc = ares_parse_txt_reply_ext(message.data(), static_cast<int>(message.size()), &raw);
  std::unique_ptr<ares_txt_ext, DataDeleter> txt(raw);
  std::vector<std::string> values;
  if (rc == ARES_ENODATA) return values;  // a CNAME chain without TXT at its end
  if (rc != ARES_SUCCESS) return Status::Error(std::string("解析 TXT 记录失败：") + ares_strerror(rc));
  // A record split into several strings is one value; record_start marks each record.
  for (const ares_txt_ext* t = raw; t != nullptr; t = t->next) {
    // Built with an explicit length, since the text of a TXT string may contain zero bytes.
    std::string part(reinterpret_cast<const char*>(t->txt), t->length);
    // The strings "ab" and "cd" of one record give a single "abcd", as only the first has
    // record_start set. The empty check keeps back() from being called before there is a value.
    if (t->record_start || values.empty()) {
      values.push_back(std::move(part));
    } else {
      values.back() += part;
    }
  }
  return values;
}

}  // namespace kelpo::acme
