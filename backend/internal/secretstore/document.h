// The `secrets.json` document: reading it over the default (version 1, no
// entries), refusing other versions, and writing it back atomically.
#pragma once

#include <map>
#include <string>

#include "backend/internal/core/env.h"
#include "backend/internal/core/status.h"

namespace kelpo::secretstore {

struct EncryptedItem {
  std::string nonce;       // unpadded Base64 of the 12-byte nonce
  std::string ciphertext;  // unpadded Base64 of ciphertext + tag
  core::TimePoint updated_at{};
};

struct FileData {
  int64_t version = 1;
  std::map<std::string, EncryptedItem> items;  // byte order = the file's order
};

// A missing file yields the empty document; the file is not created.
core::Result<FileData> ReadDocument(const std::string& path);
// Two-space indentation and a final line feed, 0600, atomic replace.
core::Status WriteDocument(const std::string& path, const FileData& doc);

// Parsing and serialising without the file (exposed for tests and tools).
core::Result<FileData> ParseDocument(std::string_view text);
core::Result<std::string> SerializeDocument(const FileData& doc);

}  // namespace kelpo::secretstore
