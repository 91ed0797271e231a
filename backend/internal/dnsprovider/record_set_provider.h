// The shape shared by the services that keep every TXT value of a name as
// one record set (Huawei Cloud DNS, Route 53, Google Cloud DNS): the set is
// read, the value added or taken out, and the set written back, one change
// at a time per provider; a change the service applies later is waited for
// after the lock is released.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "backend/internal/dnsprovider/txt_provider.h"

namespace kelpo::dnsprovider {

class RecordSetProvider : public TXTRecordProvider {
 public:
  using TXTRecordProvider::TXTRecordProvider;

  core::Status AddRecord(const core::Context& ctx, const std::string& fqdn, const std::string& value) override;
  core::Status RemoveRecord(const core::Context& ctx, const std::string& fqdn, const std::string& value) override;

 protected:
  struct RecordSet {
    bool exists = false;
    std::string id;  // where the service names sets by ID
    int64_t ttl = 0;
    std::vector<std::string> values;  // quoted, as stored
  };

  virtual core::Result<std::string> FindZone(const core::Context& ctx, const std::string& fqdn) = 0;
  virtual core::Result<RecordSet> ReadSet(const core::Context& ctx, const std::string& zone,
                                          const std::string& fqdn) = 0;
  // Replaces `current` by `values` (none: the set goes). `step` names the
  // change in messages. Returns the ID of a change still being applied, or "".
  virtual core::Result<std::string> WriteSet(const core::Context& ctx, const char* step, const std::string& zone,
                                             const std::string& fqdn, const RecordSet& current,
                                             const std::vector<std::string>& values) = 0;
  virtual core::Status WaitForChange(const core::Context& ctx, const std::string& zone, const std::string& change_id);

 private:
  std::mutex mu_;
};

}  // namespace kelpo::dnsprovider
