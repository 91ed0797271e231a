#include "backend/internal/httpapi/domain_list_answer.h"

#include <map>
#include <string>
#include <vector>

namespace kelpo::httpapi {
namespace {

// Rows read per query while the whole list streams, and the size a piece of
// the answer grows to before it is handed to the transport.
constexpr int kStreamPageRows = 500;
constexpr size_t kPieceBytes = 64 * 1024;

using ServerNames = std::map<std::string, std::vector<std::string>>;

core::Result<ServerNames> LinkedNames(repository::DomainRepository* domains, const core::Context& ctx,
                                      const std::vector<domain::Domain>& items) {
  std::vector<std::string> ids;
  ids.reserve(items.size());
  for (const domain::Domain& d : items) ids.push_back(d.id);
  return domains->ListLinkedServerNames(ctx, ids);
}

nlohmann::json Item(const domain::Domain& d, const ServerNames* servers) {
  nlohmann::json j = d;
  if (servers != nullptr) {
    auto it = servers->find(d.id);
    j["servers"] = it == servers->end() ? std::vector<std::string>{} : it->second;
  }
  return j;
}

// Serialised as WriteJSON does, so the streamed list matches the built one.
void AppendJSON(std::string* out, const nlohmann::json& j) {
  *out += j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

BodyWriter DomainListWriter(repository::DomainRepository* domains, core::Context ctx, bool include_servers) {
  return [domains, ctx = std::move(ctx), include_servers](const BodySink& sink) -> core::Status {
    std::string piece = "{\"items\":[";
    piece.reserve(kPieceBytes + 4096);
    repository::DomainListQuery query;
    query.limit = kStreamPageRows;
    query.count_total = false;
    bool first = true;
    for (;;) {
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
        AppendJSON(&piece, Item(d, include_servers ? &servers : nullptr));
        if (piece.size() >= kPieceBytes) {
          if (core::Status s = sink(piece); !s.ok()) return s;
          piece.clear();
        }
      }
      if (!page->next) break;
      query.after = std::move(page->next);
    }
    piece += "]}";
    return sink(piece);
  };
}

core::Result<nlohmann::json> DomainPageAnswer(repository::DomainRepository* domains, const core::Context& ctx,
                                              const DomainListRequest& request) {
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
  return nlohmann::json{{"items", std::move(items)},
                        {"total", page->total},
                        {"next_cursor", page->next ? nlohmann::json(EncodeDomainCursor(*page->next, request.query))
                                                   : nlohmann::json()}};
}

}  // namespace kelpo::httpapi
