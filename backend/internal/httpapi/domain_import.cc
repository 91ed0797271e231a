/*
 * Turns parsed CSV records into checked import rows and renders them as JSON. CheckImportRows
 * rejects the whole file when the header is wrong; after that a bad row only collects messages and
 * the loop goes on, so one pass reports on all rows. A row gets its built domain only when it has
 * no errors. The column list drives the header check, the cell count and the template header,
 * while cells are read by position, so a change to its order must be carried into CheckImportRows
 * and the example row.
 */
#include "backend/internal/httpapi/domain_import.h"

#include <iterator>

#include "backend/internal/core/text.h"

namespace kelpo::httpapi {
namespace {

constexpr size_t kColumns = std::size(kImportColumns);

// A cell that holds several names: separated by ";" (the comma separates
// cells), surrounding spaces ignored.
std::vector<std::string> SplitNames(const std::string& cell) {
  std::vector<std::string> out;
  size_t start = 0;
  // The bound includes the size so that an empty cell or a trailing ";" yields one last empty
  // piece, which is dropped. For "a;b" start goes 0, 2, 4 and the loop ends.
  while (start <= cell.size()) {
    size_t end = cell.find(';', start);
    if (end == std::string::npos) end = cell.size();
    std::string name = core::TrimSpace(std::string_view(cell).substr(start, end - start));
    if (!name.empty()) out.push_back(std::move(name));
    start = end + 1;
  }
  return out;
}

// Case and surrounding spaces are forgiven, but the number and order of columns are not.
bool HeaderMatches(const std::vector<std::string>& fields) {
  if (fields.size() != kColumns) return false;
  for (size_t i = 0; i < kColumns; ++i) {
    if (core::ToLower(core::TrimSpace(fields[i])) != kImportColumns[i]) return false;
  }
  return true;
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ";") + n;
  return out;
}

}  // namespace

// Allowing 32 fields lets a row with somewhat too many cells reach CheckImportRows, which reports
// it by line.
core::CSVLimits ImportCSVLimits() {
  return {.max_bytes = kImportMaxBytes, .max_records = kImportMaxRows + 1, .max_fields = 32, .max_field_bytes = 16384};
}

core::Result<std::vector<ImportRow>> CheckImportRows(const std::vector<core::CSVRecord>& records,
                                                     const ImportContext& context) {
  std::string header;
  for (const char* c : kImportColumns) header += (header.empty() ? "" : ",") + std::string(c);
  if (records.empty() || !HeaderMatches(records.front().fields)) {
    return core::Status::Error("CSV 文件的第一行应为表头：" + header, core::ErrorKind::kInvalidArgument);
  }
  std::vector<ImportRow> rows;
  std::map<std::string, int> first_line;  // name → the line that has it first
  for (size_t i = 1; i < records.size(); ++i) {
    const core::CSVRecord& record = records[i];
    ImportRow row;
    row.line = record.line;
    // The cells are read by fixed index below, so a row of another width must stop here. Its first
    // cell is kept so the operator can recognise the row.
    if (record.fields.size() != kColumns) {
      row.errors.push_back("列数应为 " + std::to_string(kColumns) + "，实际为 " +
                           std::to_string(record.fields.size()));
      if (!record.fields.empty()) row.request.name = record.fields[0];
      rows.push_back(std::move(row));
      continue;
    }
    const auto& f = record.fields;
    row.request.name = f[0];
    row.request.certificate_type = core::ToLower(core::TrimSpace(f[1]));
    row.request.sans = SplitNames(f[2]);
    row.request.acme_environment = core::ToLower(core::TrimSpace(f[3]));
    row.request.dns_provider = f[4];
    row.server_names = SplitNames(f[5]);

    // A failed build does not end the row: its servers are still checked, so both kinds of error
    // show at once.
    auto built = BuildDomain(row.request, context.env);
    if (!built.ok()) {
      row.errors.push_back(built.status().message());
    } else {
      const std::string& name = built->name;
      if (auto [it, added] = first_line.emplace(name, row.line); !added) {
        row.errors.push_back("与第 " + std::to_string(it->second) + " 行的域名重复");
      }
      if (context.existing_names.contains(name)) row.errors.push_back("域名已经存在");
    }
    for (const std::string& server : row.server_names) {
      // Server names are trimmed but matched with their case. Each list in the map must hold at
      // least one ID, since the first is read below.
      const auto it = context.servers.find(server);
      if (it == context.servers.end()) {
        row.errors.push_back("服务器不存在：" + server);
      } else if (it->second.size() > 1) {
        row.errors.push_back("服务器名称不唯一：" + server);
      } else if (std::find(row.server_ids.begin(), row.server_ids.end(), it->second[0]) == row.server_ids.end()) {
        // Reached once per distinct ID, so "web-1;web-1" adds the server a single time.
        row.server_ids.push_back(it->second[0]);
      }
    }
    // No errors implies that the build succeeded, because a failed one always adds a message, so
    // built can be dereferenced.
    if (row.errors.empty()) row.domain = std::move(*built);
    rows.push_back(std::move(row));
  }
  return rows;
}

nlohmann::json ImportRowJSON(const ImportRow& row) {
  const DomainRequest& r = row.request;
  // Shows the built values where there are some; an invalid row falls back to what was typed.
  return {{"line", row.line},
          {"name", row.domain ? row.domain->name : r.name},
          {"certificate_type", r.certificate_type},
          {"sans", r.sans},
          {"acme_environment", row.domain ? row.domain->acme_environment : r.acme_environment},
          {"dns_provider", r.dns_provider},
          {"servers", row.server_names},
          {"errors", row.errors}};
}

std::string ImportTemplate() {
  std::string out = "\xEF\xBB\xBF";
  for (size_t i = 0; i < kColumns; ++i) out += (i ? "," : "") + std::string(kImportColumns[i]);
  out += "\r\n";
  // The values follow the column order, and the two extra names share one cell, joined with the
  // ";" that SplitNames expects.
  const std::vector<std::string> example = {"shop.example.com", "san",
                                            JoinNames({"www.shop.example.com", "api.shop.example.com"}),
                                            "staging", "cloudflare", "web-1"};
  for (size_t i = 0; i < example.size(); ++i) out += (i ? "," : "") + core::CSVField(example[i]);
  out += "\r\n";
  return out;
}

}  // namespace kelpo::httpapi
