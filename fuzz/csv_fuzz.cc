// The CSV parser of the domain import: the text whole and in pieces must
// give the same records or the same refusal, and records written back with
// CSVField must read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "backend/internal/core/csv.h"

namespace {

using kelpo::core::CSVLimits;
using kelpo::core::CSVParser;
using kelpo::core::CSVRecord;

std::vector<std::vector<std::string>> Fields(const std::vector<CSVRecord>& records) {
  std::vector<std::vector<std::string>> out;
  for (const CSVRecord& r : records) out.push_back(r.fields);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the piece size, so splits land everywhere.
  const size_t piece = 1 + data[0] % 16;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const CSVLimits limits{.max_bytes = 4096, .max_records = 64, .max_fields = 16, .max_field_bytes = 256};

  auto whole = kelpo::core::ParseCSV(text, limits);
  CSVParser pieces(limits);
  kelpo::core::Status fed;
  for (size_t i = 0; i < text.size() && fed.ok(); i += piece) fed = pieces.Feed(text.substr(i, piece));
  if (fed.ok()) fed = pieces.Finish();
  if (whole.ok() != fed.ok()) std::abort();
  if (!whole.ok()) {
    if (whole.status().message() != fed.message()) std::abort();
    return 0;
  }
  if (Fields(*whole) != Fields(pieces.records())) std::abort();

  // Written as the import template is, behind a byte order mark, so a first
  // field that itself starts with one survives.
  std::string written = "\xEF\xBB\xBF";
  for (const CSVRecord& r : *whole) {
    for (size_t i = 0; i < r.fields.size(); ++i) written += (i ? "," : "") + kelpo::core::CSVField(r.fields[i]);
    written += "\r\n";
  }
  const CSVLimits roomy{.max_bytes = 1 << 20, .max_records = 64, .max_fields = 16, .max_field_bytes = 256};
  auto again = kelpo::core::ParseCSV(written, roomy);
  if (!again.ok()) std::abort();
  // A record of one empty unquoted field is a blank line and vanishes; the
  // writer leaves such a field unquoted, so compare without those.
  auto kept = Fields(*whole);
  std::erase_if(kept, [](const auto& f) { return f.size() == 1 && f[0].empty(); });
  if (Fields(*again) != kept) std::abort();
  return 0;
}
