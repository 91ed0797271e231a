/*
 * Serves the CSV import of domains: a preview, the import itself and a downloadable template.
 * Preview and import both send the body through CheckedRows, which parses it, loads the stored
 * domains and servers, and judges each row against them. Nothing is kept between the two calls, so
 * an import checks its file afresh and does not rely on an earlier preview. Only the import
 * writes, and it passes the valid rows to the repository in one call.
 */
#include "backend/internal/httpapi/import_routes.h"

#include <memory>

#include "backend/internal/core/text.h"
#include "backend/internal/httpapi/domain_import.h"
#include "backend/internal/httpapi/domain_lookup.h"
#include "backend/internal/httpapi/refusal.h"
#include "backend/internal/repository/errors.h"

namespace kelpo::httpapi {
namespace {

// Bounds the slices of a body held in memory; a streamed body comes in whatever sizes its source
// yields.
constexpr size_t kFeedPiece = 64 * 1024;

class ImportHandlers {
 public:
  explicit ImportHandlers(ImportRoutes deps) : d_(deps) {}

  // Answers 200 even when every row is bad, since row errors are part of the result and not a
  // failure of the request.
  void Preview(Request& req, Response& res) const {
    auto rows = CheckedRows(req, res);
    if (!rows) return;
    WriteJSON(res, 200, Summary(*rows));
  }

  // Saves the rows the preview showed as valid; the others are left out.
  void Import(Request& req, Response& res) const {
    auto rows = CheckedRows(req, res);
    if (!rows) return;
    std::vector<repository::NewLinkedDomain> valid;
    for (const ImportRow& row : *rows) {
      // Only a row that carries a built domain is saved, along with the server ids its names
      // resolved to.
      if (row.domain) valid.push_back({*row.domain, row.server_ids});
    }
    if (valid.empty()) {
      return WriteError(d_.logger, req, res, 400, "没有可导入的有效行", core::Status::Error("每一行都有错误"));
    }
    if (auto s = d_.domains->CreateAll(req.ctx, valid); !s.ok()) {
      // A name taken after the check: nothing was saved.
      if (repository::IsConflict(s)) return WriteError(d_.logger, req, res, 409, "域名已经存在", s);
      return WriteError(d_.logger, req, res, 500, "保存域名失败", s);
    }
    // The summary still lists the skipped rows with their errors, so a partial import shows what
    // was left out. Five rows with three valid give created 3 and skipped 2.
    nlohmann::json body = Summary(*rows);
    body["created"] = valid.size();
    body["skipped"] = rows->size() - valid.size();
    WriteJSON(res, 201, body);
  }

  // Touches neither repository, so it answers even where the other two routes report that domains
  // are not configured.
  void Template(Request&, Response& res) const {
    res.status = 200;
    SetHeader(res.headers, "Content-Type", "text/csv; charset=utf-8");
    SetHeader(res.headers, "Content-Disposition", "attachment; filename=\"kelpo-domains-template.csv\"");
    res.body = ImportTemplate();
  }

 private:
  static nlohmann::json Summary(const std::vector<ImportRow>& rows) {
    nlohmann::json items = nlohmann::json::array();
    size_t invalid = 0;
    for (const ImportRow& row : rows) {
      items.push_back(ImportRowJSON(row));
      // A row counts once however many errors it has, so valid and invalid always add up to total.
      invalid += row.errors.empty() ? 0 : 1;
    }
    return {{"total", rows.size()}, {"valid", rows.size() - invalid}, {"invalid", invalid}, {"rows", items}};
  }

  // The body's rows checked against what is stored; none after answering.
  std::optional<std::vector<ImportRow>> CheckedRows(const Request& req, Response& res) const {
    // An empty result means the response is already written, and the caller must return without
    // touching it. Parsing comes before the queries, so an unreadable file costs no database work.
    if (d_.domains == nullptr || d_.servers == nullptr) {
      DomainsNotConfigured(d_.logger, req, res);
      return std::nullopt;
    }
    const std::string type = core::ToLower(HeaderValue(req.headers, "Content-Type"));
    // Matching the lowercased prefix lets "Text/CSV; charset=utf-8" through. A missing header
    // reads as "" and is refused.
    if (!type.starts_with("text/csv") && !type.starts_with("text/plain")) {
      WriteError(d_.logger, req, res, 415, "请以 CSV 文本提交", core::Status::Error("Content-Type：" + type));
      return std::nullopt;
    }
    core::CSVParser parser(ImportCSVLimits());
    // The one parser sees every piece in order, so a record may straddle two of them. A Feed error
    // stops the reading at once.
    core::Status read = ForEachBodyPiece(req, kFeedPiece, [&](std::string_view piece) { return parser.Feed(piece); });
    // Finish runs only after a complete read; an unclosed quote, for instance, can't be known
    // until the input ends.
    if (read.ok()) read = parser.Finish();
    if (!read.ok()) {
      // The parser's own sentence says what and where; a failed transfer does not.
      const bool csv = read.Has(core::ErrorKind::kInvalidArgument);
      WriteError(d_.logger, req, res, 400, csv ? read.message() : "读取 CSV 文件失败", read);
      return std::nullopt;
    }
    ImportContext context{.env = d_.env};
    auto domains = d_.domains->List(req.ctx);
    if (!domains.ok()) {
      WriteError(d_.logger, req, res, 500, "查询域名失败", domains.status());
      return std::nullopt;
    }
    for (const domain::Domain& d : *domains) context.existing_names.insert(d.name);
    auto servers = d_.servers->ListServers(req.ctx);
    if (!servers.ok()) {
      WriteError(d_.logger, req, res, 500, "查询服务器失败", servers.status());
      return std::nullopt;
    }
    // Ids are collected in a list per name, so servers sharing a name don't overwrite each other.
    for (const deployment::Server& s : *servers) context.servers[s.name].push_back(s.id);
    auto rows = CheckImportRows(parser.records(), context);
    // An error here refuses the whole file; faults of a single row travel in that row's `errors`
    // instead.
    if (!rows.ok()) {
      WriteError(d_.logger, req, res, 400, rows.status().message(), rows.status());
      return std::nullopt;
    }
    if (rows->empty()) {
      WriteError(d_.logger, req, res, 400, "CSV 文件中没有域名", core::Status::Error("只有表头"));
      return std::nullopt;
    }
    // The move hands over the vector; returning `*rows` plainly would copy it.
    return std::move(*rows);
  }

  const ImportRoutes d_;
};

}  // namespace

void RegisterImportRoutes(RouteGroup& admin, ImportRoutes deps) {
  // Each route's lambda holds a share of this object, which keeps it alive after this function
  // returns.
  auto h = std::make_shared<ImportHandlers>(deps);
  admin.Handle("POST", "/domains/import/preview", [h](Request& q, Response& s) { h->Preview(q, s); });
  admin.Handle("POST", "/domains/import", [h](Request& q, Response& s) { h->Import(q, s); });
  admin.Handle("GET", "/domains/import/template", [h](Request& q, Response& s) { h->Template(q, s); });
}

}  // namespace kelpo::httpapi
