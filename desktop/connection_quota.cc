/*
 * Counts open connections in total and per address under one mutex; Admit raises both counts and
 * hands out a Slot, whose destructor calls Release to lower them again.
 */
#include "desktop/connection_quota.h"

namespace kelpo::desktop {

ConnectionQuota::Slot::~Slot() { quota_->Release(address_); }

std::unique_ptr<ConnectionQuota::Slot> ConnectionQuota::Admit(const std::string& address) {
  std::lock_guard lock(mu_);
  if (open_ >= total_) return nullptr;
  size_t& mine = by_address_[address];
  if (mine >= per_address_) return nullptr;
  ++mine;
  ++open_;
  return std::unique_ptr<Slot>(new Slot(this, address));
}

size_t ConnectionQuota::open() const {
  std::lock_guard lock(mu_);
  return open_;
}

void ConnectionQuota::Release(const std::string& address) {
  std::lock_guard lock(mu_);
  --open_;
  auto it = by_address_.find(address);
  // Dropping the entry at zero keeps departed addresses from piling up.
  if (--it->second == 0) by_address_.erase(it);
}

}  // namespace kelpo::desktop
