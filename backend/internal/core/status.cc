/*
 * Builds and inspects errors as a chain of shared nodes that are not changed once built, with a
 * null pointer standing for OK. The factories fill in one node and pass it to the private
 * constructor. Wrapping points a new node at the node of the cause, so wrappers and copies share
 * it. The queries walk from the outermost node inwards and stop at the first match.
 */
#include "backend/internal/core/status.h"

#include <cstdio>
#include <cstdlib>

#include <cstring>

namespace kelpo::core {

Status Status::Error(std::string message, ErrorKind kind) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(message);
  rep->kind = kind;
  return Status(std::move(rep));
}

// The new node stays kGeneric and sets no errno or wait of its own, so Has, SysErrno and
// RetryAfter find those further down, in the cause.
Status Status::Wrap(std::string prefix, const Status& cause) {
  if (cause.ok()) return Status();
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(prefix);
  rep->cause = cause.rep_;
  return Status(std::move(rep));
}

Status Status::FromErrno(std::string what, int err) {
  auto rep = std::make_shared<Rep>();
  // An empty `what` gives the bare system text, without a leading ": ".
  rep->text = what.empty() ? std::string(std::strerror(err)) : what + ": " + std::strerror(err);
  rep->sys_errno = err;
  rep->kind = err == ENOENT ? ErrorKind::kFileNotExist : ErrorKind::kGeneric;
  return Status(std::move(rep));
}

Status Status::Throttled(std::string message, std::chrono::milliseconds retry_after) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(message);
  rep->kind = ErrorKind::kRateLimited;
  rep->retry_after = retry_after;
  return Status(std::move(rep));
}

std::optional<std::chrono::milliseconds> Status::RetryAfter() const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r->retry_after) return r->retry_after;
  }
  return std::nullopt;
}

std::string Status::message() const {
  std::string out;
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) out += r->text;
  return out;
}

// Looks at the outermost node only: a wrapped not-found error gives kGeneric here, while
// Has(kNotFound) is true.
ErrorKind Status::kind() const { return rep_ ? rep_->kind : ErrorKind::kGeneric; }

Status Status::cause() const { return rep_ ? Status(rep_->cause) : Status(); }

Status Status::root() const {
  if (!rep_) return Status();
  std::shared_ptr<const Rep> r = rep_;
  while (r->cause) r = r->cause;
  return Status(r);
}

bool Status::Has(ErrorKind kind) const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r->kind == kind) return true;
  }
  return false;
}

bool Status::Contains(const Status& other) const {
  // OK has no node, so it is part of no chain. Below, nodes are compared by identity, not by text
  // or kind.
  if (!other.rep_) return false;
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r == other.rep_.get()) return true;
  }
  return false;
}

int Status::SysErrno() const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    // 0 marks a node without an errno, so the walk goes on to its cause.
    if (r->sys_errno != 0) return r->sys_errno;
  }
  return 0;
}

Status NotFoundError(std::string message) { return Status::Error(std::move(message), ErrorKind::kNotFound); }
Status ConflictError(std::string message) { return Status::Error(std::move(message), ErrorKind::kConflict); }
Status CanceledError() { return Status::Error("context canceled", ErrorKind::kCanceled); }
Status DeadlineExceededError() {
  return Status::Error("context deadline exceeded", ErrorKind::kDeadlineExceeded);
}

namespace internal {

void DieOnErrorValue(const Status& status) {
  std::fprintf(stderr, "kelpo: value of a failed result was read: %s\n", status.message().c_str());
  std::abort();
}

}  // namespace internal

}  // namespace kelpo::core
