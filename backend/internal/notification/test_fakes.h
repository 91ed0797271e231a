// Test doubles shared by the notification tests.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "backend/internal/core/status.h"
#include "backend/internal/secretstore/views.h"

namespace kelpo::notification::testing {

// An in-memory credential reader that counts its reads.
class FakeCredentials : public secretstore::Getter {
 public:
  // Putting a reference that is already present replaces its values and leaves the read count
  // alone.
  void Put(const std::string& ref, secretstore::Values values) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_[ref] = std::move(values);
  }
  // The counter goes up before the lookup, so asking for an unknown reference counts as a read
  // too.
  core::Result<secretstore::Values> Get(const core::Context&, const std::string& reference) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++reads_;
    const auto it = entries_.find(reference);
    if (it == entries_.end()) return core::NotFoundError("敏感凭据不存在");
    return it->second;
  }
  int reads() {
    std::lock_guard<std::mutex> lock(mu_);
    return reads_;
  }

 private:
  // Guards entries_ and reads_ together. It is not mutable, which is why reads() cannot be const.
  std::mutex mu_;
  std::map<std::string, secretstore::Values> entries_;
  int reads_ = 0;
};

}  // namespace kelpo::notification::testing
