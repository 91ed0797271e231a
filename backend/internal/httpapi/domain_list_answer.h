// The answers of GET /domains: the whole list, written from the repository's
// pages straight into the response (a page and one buffer held, however many
// domains there are), or one page with its total and the next cursor.
#pragma once

#include <semaphore>

#include <nlohmann/json.hpp>

#include "backend/internal/core/context.h"
#include "backend/internal/httpapi/domain_list_request.h"
#include "backend/internal/httpapi/domain_page_facts.h"
#include "backend/internal/httpapi/http.h"
#include "backend/internal/repository/domain_repository.h"

namespace kelpo::httpapi {

// Bounds how many list streams hold a page of rows at once.
class ListReaders {
 public:
  static constexpr int kMax = 4;
  // Holds one of the places while it lives; none to hold without readers.
  class Slot {
   public:
    explicit Slot(ListReaders* r) : r_(r) {
      if (r_ != nullptr) r_->places_.acquire();
    }
    ~Slot() {
      if (r_ != nullptr) r_->places_.release();
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    ListReaders* r_;
  };

 private:
  std::counting_semaphore<kMax> places_{kMax};
};

// `{"items":[…]}` in name order, byte for byte what the JSON of the whole
// list would be; with `include_servers` every item also has "servers". The
// pages are read within `readers` (may be null: unbounded).
BodyWriter DomainListWriter(repository::DomainRepository* domains, core::Context ctx, bool include_servers,
                            ListReaders* readers = nullptr);

// `{"items":[…],"total":n,"next_cursor":text or null}`, each item with the
// page facts that apply to it.
core::Result<nlohmann::json> DomainPageAnswer(repository::DomainRepository* domains, const core::Context& ctx,
                                              const DomainListRequest& request, const DomainPageFacts& facts = {});

}  // namespace kelpo::httpapi
