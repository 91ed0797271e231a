/*
 * Answers the domain list in two ways: as text handed to a sink page by page, or as one page built
 * as a JSON value. Both read rows through the repository's ListPage and, when asked for, fetch the
 * linked server names with one call per page. A repository or sink error ends the work and is
 * returned as it is.
 */
#include "backend/internal/httpapi/domain_list_answer.h"

#include <map>
#include <string>
#include <vector>

#include "backend/internal/httpapi/domain_json.h"

namespace kelpo::httpapi {
namespace {

// Rows read per query while the whole list streams; the text of one page
// (some 70 KB) is one piece of the answer.
constexpr int kStreamPageRows = 200;

using ServerNames = std::map<std::string, std::vector<std::string>>;

// The result refers into `servers` or to the static empty list, so it stays valid only as long as
// the map does; a domain without links gets the empty list.
const std::vector<std::string>& NamesOf(const ServerNames& servers, const std::string& id) {
  static const std::vector<std::string> kNone;
  auto it = servers.find(id);
  return it == servers.end() ? kNone : it->second;
}

core::Result<ServerNames> LinkedNames(repository::DomainRepository* domains, const core::Context& ctx,
                                      const std::vector<domain::Domain>& items) {
  std::vector<std::string> ids;
  ids.reserve(items.size());
  for (const domain::Domain& d : items) ids.push_back(d.id);
  return domains->ListLinkedServerNames(ctx, ids);
}

nlohmann::json Item(const domain::Domain& d, const ServerNames* servers) {
  nlohmann::json j = d;
  if (servers != nullptr) j["servers"] = NamesOf(*servers, d.id);
  return j;
}

}  // namespace

// The writer keeps `domains` and `readers` as plain pointers, so both must outlive it; the context
// is moved in and lives with it.
BodyWriter DomainListWriter(repository::DomainRepository* domains, core::Context ctx, bool include_servers,
                            ListReaders* readers) {
  return [domains, ctx = std::move(ctx), include_servers, readers](const BodySink& sink) -> core::Status {
    // The opening text waits for the first page, so if that page can't be read, the sink has
    // received nothing. A later failure comes after part of the JSON has gone out.
    std::string piece = "{\"items\":[";
    repository::DomainListQuery query;
    query.limit = kStreamPageRows;
    query.count_total = false;
    bool first = true;
    for (bool more = true; more;) {
      {
        // The rows of a page are the large part: only a few streams hold
        // theirs at once. Waiting for the client holds just the text.
        ListReaders::Slot slot(readers);
        auto page = domains->ListPage(ctx, query);
        if (!page.ok()) return page.status();
        ServerNames servers;
        if (include_servers) {
          auto names = LinkedNames(domains, ctx, page->items);
          if (!names.ok()) return names.status();
          servers = std::move(*names);
        }
        for (const domain::Domain& d : page->items) {
          if (!first) piece += ',';
          first = false;
          AppendDomainJSON(&piece, d, include_servers ? &NamesOf(servers, d.id) : nullptr);
        }
        // Read before the cursor is moved out of the page, since the next line empties what it
        // holds.
        more = page->next.has_value();
        if (more) query.after = std::move(page->next);
      }
      // The end goes out with the last page's text. With 450 domains and full pages the sink gets
      // three pieces, of 200, 200 and 50 rows; with none it gets {"items":[]} in one.
      if (!more) piece += "]}";
      if (core::Status s = sink(piece); !s.ok()) return s;
      piece.clear();
    }
    return core::Status::OK();
  };
}

core::Result<nlohmann::json> DomainPageAnswer(repository::DomainRepository* domains, const core::Context& ctx,
                                              const DomainListRequest& request, const DomainPageFacts& facts) {
  auto page = domains->ListPage(ctx, request.query);
  if (!page.ok()) return page.status();
  ServerNames servers;
  if (request.include_servers) {
    auto names = LinkedNames(domains, ctx, page->items);
    if (!names.ok()) return names.status();
    servers = std::move(*names);
  }
  nlohmann::json items = nlohmann::json::array();
  for (const domain::Domain& d : page->items) items.push_back(Item(d, request.include_servers ? &servers : nullptr));
  // Facts are matched to items by position, so this runs while `items` still has the order of
  // page->items and before it is moved into the answer.
  if (core::Status s = AddDomainPageFacts(ctx, facts, page->items, &items); !s.ok()) return s;
  // The cursor is encoded with the same query that read the page, which ties it to that order; the
  // last page gives null.
  return nlohmann::json{{"items", std::move(items)},
                        {"total", page->total},
                        {"next_cursor", page->next ? nlohmann::json(EncodeDomainCursor(*page->next, request.query))
                                                   : nlohmann::json()}};
}

}  // namespace kelpo::httpapi
