/*
 * Implements adding and removing one TXT value as a read-modify-write of the whole set, with the
 * service-specific steps left to virtual methods. The zone is found first, the set read next, and
 * the changed list written with the set as read.
 */
#include "backend/internal/dnsprovider/record_set_provider.h"

#include <algorithm>

#include "backend/internal/dnsprovider/record_names.h"
#include "backend/internal/dnsprovider/steps.h"

namespace kelpo::dnsprovider {

core::Status RecordSetProvider::AddRecord(const core::Context& ctx, const std::string& fqdn, const std::string& value) {
  std::string zone, change_id;
  {
    // Held from reading to writing: two adds that both read an empty set would otherwise each
    // write just their own value.
    std::lock_guard<std::mutex> lock(mu_);
    auto found = FindZone(ctx, fqdn);
    if (!found.ok()) return found.status();
    zone = *found;
    auto set = ReadSet(ctx, zone, fqdn);
    if (!set.ok()) return set.status();
    const std::string quoted = QuoteTXT(value);
    // A repeated add succeeds without writing a duplicate.
    if (std::find(set->values.begin(), set->values.end(), quoted) != set->values.end()) return core::Status::OK();
    std::vector<std::string> values = set->values;
    values.push_back(quoted);
    auto written = WriteSet(ctx, steps::kCreate, zone, fqdn, *set, values);
    if (!written.ok()) return written.status();
    change_id = *written;
  }
  if (change_id.empty()) return core::Status::OK();
  return WaitForChange(ctx, zone, change_id);
}

core::Status RecordSetProvider::RemoveRecord(const core::Context& ctx, const std::string& fqdn,
                                             const std::string& value) {
  std::lock_guard<std::mutex> lock(mu_);
  auto zone = FindZone(ctx, fqdn);
  if (!zone.ok()) return zone.status();
  auto set = ReadSet(ctx, *zone, fqdn);
  if (!set.ok()) return set.status();
  std::vector<std::string> rest = set->values;
  // Other values stay, so a parallel challenge on the same name survives. An unchanged size means
  // the value was not there, which counts as success.
  std::erase(rest, QuoteTXT(value));
  if (!set->exists || rest.size() == set->values.size()) return core::Status::OK();
  return WriteSet(ctx, steps::kDelete, *zone, fqdn, *set, rest).status();
}

// Default for services whose WriteSet leaves no change pending.
core::Status RecordSetProvider::WaitForChange(const core::Context&, const std::string&, const std::string&) {
  return core::Status::OK();
}

}  // namespace kelpo::dnsprovider
