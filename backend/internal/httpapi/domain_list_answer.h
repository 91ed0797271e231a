// The answers of GET /domains: the whole list, written from the repository's
// pages straight into the response (a page and one buffer held, however many
// domains there are), or one page with its total and the next cursor.
#pragma once

#include <nlohmann/json.hpp>

#include "backend/internal/core/context.h"
#include "backend/internal/httpapi/domain_list_request.h"
#include "backend/internal/httpapi/http.h"
#include "backend/internal/repository/domain_repository.h"

namespace kelpo::httpapi {

// `{"items":[…]}` in name order, byte for byte what the JSON of the whole
// list would be; with `include_servers` every item also has "servers".
BodyWriter DomainListWriter(repository::DomainRepository* domains, core::Context ctx, bool include_servers);

// `{"items":[…],"total":n,"next_cursor":text or null}`.
core::Result<nlohmann::json> DomainPageAnswer(repository::DomainRepository* domains, const core::Context& ctx,
                                              const DomainListRequest& request);

}  // namespace kelpo::httpapi
