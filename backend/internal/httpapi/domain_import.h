// Domains from a CSV file: its columns, each row read and checked by the
// rules a single create applies (names, servers that must exist, names
// repeated in the file or already taken), and the template an operator
// fills in.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/internal/core/csv.h"
#include "backend/internal/core/env.h"
#include "backend/internal/domain/domain.h"
#include "backend/internal/httpapi/domain_request.h"

namespace kelpo::httpapi {

inline constexpr size_t kImportMaxBytes = 1 << 20;
inline constexpr size_t kImportMaxRows = 10000;
// The header row, which every file starts with.
inline constexpr const char* kImportColumns[] = {"name", "certificate_type", "sans", "acme_environment",
                                                 "dns_provider", "servers"};

// The parser limits of an import file (the header is one record more).
core::CSVLimits ImportCSVLimits();

struct ImportRow {
  int line = 0;
  DomainRequest request;
  std::vector<std::string> server_names;
  std::optional<domain::Domain> domain;  // built when the row is valid
  std::vector<std::string> server_ids;
  std::vector<std::string> errors;  // empty: the row can be saved
};

// What the rows are checked against.
struct ImportContext {
  std::set<std::string> existing_names;                    // domain names already stored
  std::map<std::string, std::vector<std::string>> servers;  // server name → IDs with it
  core::Env* env = nullptr;
};

// The rows after the header; an error (its message the operator's text) when
// the header is not kImportColumns.
core::Result<std::vector<ImportRow>> CheckImportRows(const std::vector<core::CSVRecord>& records,
                                                     const ImportContext& context);

// {"line","name","certificate_type","sans","acme_environment",
// "dns_provider","servers","errors"}.
nlohmann::json ImportRowJSON(const ImportRow& row);

// The template file: a UTF-8 byte order mark (so spreadsheets read it as
// UTF-8), the header and one example row.
std::string ImportTemplate();

}  // namespace kelpo::httpapi
