/*
 * Converts certificate metadata to JSON text and back. The encoder writes keys in a fixed order
 * and leaves out optional fields that are empty. The decoder reads the same keys and keeps the
 * default for one that is missing or null, so an omitted field comes back as the empty value it
 * had. A value of the wrong type ends decoding with an error that names the key.
 */
#include "backend/internal/certificate/saved_resource.h"

#include <nlohmann/json.hpp>

#include "backend/internal/core/paths.h"
#include "backend/internal/core/timefmt.h"

namespace kelpo::certificate {

// Only computes the paths; nothing is created on disk, and backup_directory is left as it was.
void SavedResource::SetDirectory(const std::string& dir) {
  directory = dir;
  certificate_path = core::JoinPath({dir, kCertFile});
  fullchain_path = core::JoinPath({dir, kFullChainFile});
  private_key_path = core::JoinPath({dir, kKeyFile});
}

std::string EncodeSavedResource(const SavedResource& s) {
  // The ordered variant keeps the insertion order, so the order of the lines below is the order in
  // the output. The plain json type would sort the keys.
  nlohmann::ordered_json j;
  j["domain"] = s.domain;
  if (!s.certificate_type.empty()) j["certificate_type"] = s.certificate_type;
  if (!s.certificate_identifier.empty()) j["certificate_identifier"] = s.certificate_identifier;
  if (!s.version.empty()) j["version"] = s.version;
  j["saved_at"] = core::FormatRFC3339Nano(s.saved_at);
  if (!s.sans.empty()) j["sans"] = s.sans;
  if (!s.serial_number.empty()) j["serial_number"] = s.serial_number;
  if (!s.fingerprint_sha256.empty()) j["fingerprint_sha256"] = s.fingerprint_sha256;
  // Zero means unknown and is omitted; decoding then leaves the default of 0.
  if (s.chain_length != 0) j["chain_length"] = s.chain_length;
  j["directory"] = s.directory;
  j["certificate_path"] = s.certificate_path;
  j["fullchain_path"] = s.fullchain_path;
  j["private_key_path"] = s.private_key_path;
  j["not_before"] = core::FormatRFC3339Nano(s.not_before);
  j["not_after"] = core::FormatRFC3339Nano(s.not_after);
  if (!s.backup_directory.empty()) j["backup_directory"] = s.backup_directory;
  // Non-ASCII text is written as it is, and invalid UTF-8 is replaced by U+FFFD. With the default
  // handler dump would throw on such bytes.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

core::Result<SavedResource> DecodeSavedResource(std::string_view text) {
  // Exceptions are switched off, so bad syntax gives a discarded value, which the next line turns
  // into an error.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return core::Status::Error("invalid JSON document");
  SavedResource s;
  // Leaves the target untouched when the key is missing or null, and fails on other types instead
  // of converting them.
  auto str = [&](const char* key, std::string* out) -> core::Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return core::Status();
    if (!it->is_string()) return core::Status::Error(std::string("json: ") + key + " is not a string");
    *out = it->get<std::string>();
    return core::Status();
  };
  // Builds on the string reader, so a missing key, null and an empty string all keep the zero
  // time.
  auto time = [&](const char* key, core::TimePoint* out) -> core::Status {
    std::string t;
    KELPO_RETURN_IF_ERROR(str(key, &t));
    if (t.empty()) return core::Status();
    auto parsed = core::ParseRFC3339(t);
    if (!parsed) return core::Status::Error(std::string("json: ") + key + " is not an RFC 3339 time");
    *out = *parsed;
    return core::Status();
  };
  KELPO_RETURN_IF_ERROR(str("domain", &s.domain));
  KELPO_RETURN_IF_ERROR(str("certificate_type", &s.certificate_type));
  KELPO_RETURN_IF_ERROR(str("certificate_identifier", &s.certificate_identifier));
  KELPO_RETURN_IF_ERROR(str("version", &s.version));
  KELPO_RETURN_IF_ERROR(time("saved_at", &s.saved_at));
  if (auto it = j.find("sans"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return core::Status::Error("json: sans is not a list");
    for (const auto& v : *it) {
      if (!v.is_string()) return core::Status::Error("json: sans holds a non-string");
      s.sans.push_back(v.get<std::string>());
    }
  }
  KELPO_RETURN_IF_ERROR(str("serial_number", &s.serial_number));
  KELPO_RETURN_IF_ERROR(str("fingerprint_sha256", &s.fingerprint_sha256));
  if (auto it = j.find("chain_length"); it != j.end() && !it->is_null()) {
    // 2 is accepted, while 2.0 and "2" are not.
    if (!it->is_number_integer()) return core::Status::Error("json: chain_length is not an integer");
    s.chain_length = it->get<int>();
  }
  KELPO_RETURN_IF_ERROR(str("directory", &s.directory));
  KELPO_RETURN_IF_ERROR(str("certificate_path", &s.certificate_path));
  KELPO_RETURN_IF_ERROR(str("fullchain_path", &s.fullchain_path));
  KELPO_RETURN_IF_ERROR(str("private_key_path", &s.private_key_path));
  KELPO_RETURN_IF_ERROR(time("not_before", &s.not_before));
  KELPO_RETURN_IF_ERROR(time("not_after", &s.not_after));
  KELPO_RETURN_IF_ERROR(str("backup_directory", &s.backup_directory));
  // Keys that were not asked for are ignored.
  return s;
}

}  // namespace kelpo::certificate
