// Metadata of one saved certificate, as written to `metadata.json`.
#pragma once

#include <string>
#include <vector>

#include "backend/internal/core/env.h"
#include "backend/internal/core/status.h"

namespace kelpo::certificate {

inline constexpr char kCertFile[] = "cert.pem";
inline constexpr char kFullChainFile[] = "fullchain.pem";
inline constexpr char kKeyFile[] = "key.pem";
inline constexpr char kMetadataFile[] = "metadata.json";

struct SavedResource {
  std::string domain;
  std::string certificate_type;
  std::string certificate_identifier;
  std::string version;
  core::TimePoint saved_at{};
  std::vector<std::string> sans;
  std::string serial_number;
  std::string fingerprint_sha256;
  int chain_length = 0;
  std::string directory;
  std::string certificate_path;
  std::string fullchain_path;
  std::string private_key_path;
  core::TimePoint not_before{};
  core::TimePoint not_after{};
  std::string backup_directory;
  bool operator==(const SavedResource&) const = default;

  // Sets `directory` and the three file paths inside it.
  void SetDirectory(const std::string& dir);
};

// Two-space indentation, no trailing newline; empty optional fields omitted.
std::string EncodeSavedResource(const SavedResource& saved);
core::Result<SavedResource> DecodeSavedResource(std::string_view text);

}  // namespace kelpo::certificate
