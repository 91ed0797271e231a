/*
 * Holds a domain for one operation at a time through a lease in a shared store. Begin takes the
 * lease and wraps it in a Hold, whose own thread renews it until the Hold is destroyed. When the
 * lease cannot be kept, that thread cancels the context the operation runs under, so work must go
 * through Hold::ctx() to notice. A Hold keeps a pointer to its DomainOperations, which must
 * outlive it.
 */
#include "backend/internal/app/domain_operations.h"

#include <unistd.h>

#include <filesystem>

#include "backend/internal/core/digest.h"
#include "backend/internal/domain/domain.h"

namespace kelpo::app {

// Hashes host name, newline and normalized absolute path, and keeps 16 hex digits (64 bits).
// "/etc/app/../app" and "/etc/app" therefore give the same id. A failed host lookup counts as an
// empty name, and a path that cannot be made absolute is used as given.
std::string InstallationID(const std::string& config_dir) {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(config_dir, ec);
  if (ec) dir = config_dir;
  return core::Hex(core::Sha256(std::string(host) + "\n" + dir.lexically_normal().string())).substr(0, 16);
}

DomainOperations::DomainOperations(repository::LeaseStore* leases, std::string installation, core::Env* env,
                                   logging::Logger* logger, LeaseTiming timing)
    : leases_(leases), installation_(std::move(installation)), env_(env != nullptr ? env : core::Env::Default()),
      logger_(logger), timing_(timing) {}

core::Result<std::unique_ptr<DomainOperations::Hold>> DomainOperations::Begin(const core::Context& ctx,
                                                                              const std::string& domain_id) const {
  if (leases_ == nullptr) return core::Status::Error("域名操作租约服务未初始化");
  const std::string task_id = ctx.ValueAs<std::string>(repository::kTaskIDKey).value_or("");
  // The fresh id after the slash gives two operations of one process different owners.
  auto lease = leases_->Take(ctx, domain_id, installation_ + "/" + domain::NewID(env_), task_id, env_->Now(),
                             timing_.ttl);
  if (!lease.ok()) {
    if (logger_ != nullptr && lease.status().Has(core::ErrorKind::kBusy)) {
      logger_->Warn("域名证书操作被拒绝：另一操作正在执行",
                    {{"domain_id", domain_id}, {"task_id", task_id}, logging::ErrAttr(lease.status())});
    }
    return lease.status();
  }
  return std::unique_ptr<Hold>(new Hold(this, std::move(lease).value(), ctx));
}

// heartbeat_ is declared last, so its thread starts only once the members it reads are built.
DomainOperations::Hold::Hold(const DomainOperations* owner, repository::DomainLease lease,
                             const core::Context& parent)
    : owner_(owner), lease_(std::move(lease)), op_(core::Context::WithCancel(parent)),
      heartbeat_ctx_(core::Context::WithCancel(core::Context::Background())),
      heartbeat_([this] { Heartbeat(); }) {}

DomainOperations::Hold::~Hold() {
  // The heartbeat writes lease_ through Renew, so it is stopped and joined before Release reads
  // lease_.
  heartbeat_ctx_.second();
  heartbeat_.join();
  op_.second();
  // Released whatever became of the caller's request.
  const core::Status s = owner_->leases_->Release(core::Context::WithoutCancel(op_.first), lease_);
  if (!s.ok() && owner_->logger_ != nullptr) {
    owner_->logger_->Warn("释放域名操作租约失败", {{"domain_id", lease_.domain_id}, logging::ErrAttr(s)});
  }
}

void DomainOperations::Hold::Heartbeat() {
  core::Env* const env = owner_->env_;
  const core::Context& stop = heartbeat_ctx_.first;
  while (env->Sleep(stop, owner_->timing_.renew_every).ok()) {
    const core::TimePoint now = env->Now();
    const core::Status s = owner_->leases_->Renew(stop, &lease_, now, owner_->timing_.ttl);
    if (s.ok()) continue;
    // The destructor interrupted this renewal; the lease is not lost.
    if (stop.Done()) return;
    // A database hiccup is retried until the lease would have run out; a
    // lease another operation now holds ends this one at once.
    if (!s.Has(core::ErrorKind::kConflict) && now < lease_.expires_at) continue;
    // With expiry 120 s after the last renewal and pauses of 30 s, failures at 30, 60 and 90 s are
    // retried and the one at 120 s ends the operation.
    if (owner_->logger_ != nullptr) {
      owner_->logger_->Error("域名操作租约已失效，操作被中止", {{"domain_id", lease_.domain_id}, logging::ErrAttr(s)});
    }
    op_.second();
    return;
  }
}

}  // namespace kelpo::app
