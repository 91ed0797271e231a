// The listener's connection cap: a total, and a share per client address so
// that one client cannot take every slot.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kelpo::desktop {

class ConnectionQuota {
 public:
  // Holds one slot; gives it back when destroyed.
  class Slot {
   public:
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();

   private:
    friend class ConnectionQuota;
    Slot(ConnectionQuota* quota, std::string address) : quota_(quota), address_(std::move(address)) {}
    ConnectionQuota* quota_;
    std::string address_;
  };

  ConnectionQuota(size_t total, size_t per_address) : total_(total), per_address_(per_address) {}
  // A slot for a connection from `address`, or null when the cap or the
  // address's share is taken. The quota must outlive its slots.
  std::unique_ptr<Slot> Admit(const std::string& address);
  size_t open() const;

 private:
  void Release(const std::string& address);

  const size_t total_;
  const size_t per_address_;
  mutable std::mutex mu_;
  size_t open_ = 0;
  std::map<std::string, size_t, std::less<>> by_address_;
};

}  // namespace kelpo::desktop
