// The fields the paged domain list adds to each row: why a failed domain
// failed (its newest task) and, for auto-renewing domains, when the next
// renewal is planned and how the last one went. Read for the whole page in
// one query each.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "backend/internal/certservice/renewal.h"
#include "backend/internal/core/context.h"
#include "backend/internal/domain/domain.h"
#include "backend/internal/repository/domain_facts_repository.h"

namespace kelpo::httpapi {

struct DomainPageFacts {
  repository::DomainFactsReader* reader = nullptr;  // absent: the rows carry none of these fields
  certservice::RenewalPolicy policy;
};

// Adds "last_task", "next_renewal_at" and "last_renewal" to `items[i]`, the
// JSON of `domains[i]`, where they apply.
core::Status AddDomainPageFacts(const core::Context& ctx, const DomainPageFacts& facts,
                                const std::vector<domain::Domain>& domains, nlohmann::json* items);

}  // namespace kelpo::httpapi
