// The parameters of GET /domains: paging (limit, cursor), filter (q,
// status, expires_from, expires_to), order (sort, order) and what each row includes (include). Without
// any of them the answer is the whole list, as it always was.
#pragma once

#include <string>
#include <string_view>

#include "backend/internal/core/status.h"
#include "backend/internal/repository/domain_list_query.h"

namespace kelpo::httpapi {

inline constexpr int kDomainPageDefault = 50;
inline constexpr int kDomainPageMax = 500;

struct DomainListRequest {
  bool paged = false;            // a paging, filter or order parameter was given
  bool include_servers = false;  // each row carries its linked server names
  repository::DomainListQuery query;
};

// The request's parameters; an invalid one is an error whose message is the
// answer's Chinese text.
core::Result<DomainListRequest> ParseDomainListRequest(std::string_view raw_query);

// The list's filter as given: text, status, expiry range (RFC 3339; from
// inclusive, to exclusive); empty values filter nothing.
struct DomainFilterValues {
  std::string q;
  std::string status;
  std::string expires_from;
  std::string expires_to;
};

// The filter into `q`, refused as ParseDomainListRequest refuses it; also
// the filter of bulk actions, so "every filtered row" means the same rows.
core::Status ApplyDomainFilter(const DomainFilterValues& filter, repository::DomainListQuery* q);

// The opaque cursor of the page after `after` under `query`'s order; a
// cursor names its order, so it cannot be replayed under another.
std::string EncodeDomainCursor(const repository::DomainCursor& after, const repository::DomainListQuery& query);

}  // namespace kelpo::httpapi
