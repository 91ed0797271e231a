/*
 * Appends a domain's JSON object to a string key by key, in the library's sorted order, so the
 * bytes match a dump of the same record. Each text passes a scan that decides between a plain copy
 * and the library's escaping. The string is not cleared first, so a caller can build a long list
 * of objects in one buffer.
 */
#include "backend/internal/httpapi/domain_json.h"

#include <nlohmann/json.hpp>

#include "backend/internal/core/timefmt.h"

namespace kelpo::httpapi {
namespace {

// Printable ASCII without quote or backslash is written as it is; anything
// else goes through the JSON library, so escapes and replaced bytes match.
void AppendString(std::string* out, const std::string& s) {
  // The scan ends before anything is appended, so the fallback replaces the whole text and never
  // follows a half-written one.
  for (char c : s) {
    // Where char is signed, bytes from 0x80 up are negative and caught by the first test; where it
    // is unsigned, the second test catches them.
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
      *out += nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      return;
    }
  }
  out->push_back('"');
  *out += s;
  out->push_back('"');
}

void AppendList(std::string* out, const std::vector<std::string>& list) {
  out->push_back('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out->push_back(',');
    AppendString(out, list[i]);
  }
  out->push_back(']');
}

// The key is not escaped, so it must be plain text, as the literals below are.
void Key(std::string* out, const char* key) {
  out->push_back('"');
  *out += key;
  *out += "\":";
}

}  // namespace

// Keys in the order the JSON library sorts them.
void AppendDomainJSON(std::string* out, const domain::Domain& d, const std::vector<std::string>* servers) {
  out->push_back('{');
  Key(out, "acme_environment");
  AppendString(out, d.acme_environment);
  *out += ',';
  // An optional key brings its own comma along, so leaving it out never leaves two commas in a
  // row.
  if (!d.acme_profile.empty()) {
    Key(out, "acme_profile");
    AppendString(out, d.acme_profile);
    *out += ',';
  }
  Key(out, "auto_renew");
  *out += d.auto_renew ? "true," : "false,";
  Key(out, "certificate_type");
  AppendString(out, d.certificate_type);
  *out += ',';
  Key(out, "created_at");
  AppendString(out, core::FormatRFC3339Nano(d.created_at));
  if (!d.dns_provider.empty()) {
    *out += ',';
    Key(out, "dns_provider");
    AppendString(out, d.dns_provider);
  }
  if (d.expires_at) {
    *out += ',';
    Key(out, "expires_at");
    AppendString(out, core::FormatRFC3339Nano(*d.expires_at));
  }
  *out += ',';
  Key(out, "id");
  AppendString(out, d.id);
  *out += ',';
  if (!d.key_type.empty()) {
    Key(out, "key_type");
    AppendString(out, d.key_type);
    *out += ',';
  }
  Key(out, "name");
  AppendString(out, d.name);
  *out += ',';
  Key(out, "sans");
  AppendList(out, d.sans);
  // A list that is given but empty still writes "servers":[]; only null leaves the key out.
  if (servers != nullptr) {
    *out += ',';
    Key(out, "servers");
    AppendList(out, *servers);
  }
  *out += ',';
  Key(out, "status");
  AppendString(out, d.status);
  *out += ',';
  Key(out, "updated_at");
  AppendString(out, core::FormatRFC3339Nano(d.updated_at));
  out->push_back('}');
}

}  // namespace kelpo::httpapi
