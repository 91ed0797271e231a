// Errors as values: a Status is either OK or an immutable error with a Chinese
// message, an optional kind (for "is this condition in the chain" tests) and an
// optional wrapped cause. Wrapping reproduces the "前缀：cause" message form while
// the cause stays inspectable.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kelpo::core {

// Conditions that callers test for anywhere in a cause chain.
enum class ErrorKind {
  kGeneric,
  kNotFound,          // a record or row does not exist
  kConflict,          // a uniqueness or state conflict
  kFileNotExist,      // the file system reports "no such file"
  kCanceled,          // the context was cancelled
  kDeadlineExceeded,  // the context's deadline passed
  kInvalidArgument,   // input failed validation
  kUnavailable,       // a peer or collaborator is unreachable or absent
  kBusy,              // another operation holds the resource; retry later
  kRateLimited,       // the peer asks to be left alone for a while (RetryAfter says how long)
};

class [[nodiscard]] Status {
 public:
  Status() = default;  // OK

  static Status OK() { return Status(); }
  // A new error with no cause.
  static Status Error(std::string message, ErrorKind kind = ErrorKind::kGeneric);
  // `prefix` conventionally ends in "："; the message becomes prefix + cause's message.
  // Wrapping an OK status yields OK.
  static Status Wrap(std::string prefix, const Status& cause);
  // An error for a failed system call, e.g. FromErrno("open " + path, errno).
  static Status FromErrno(std::string what, int err);
  // An error of kind kRateLimited carrying the peer's wait before a retry.
  static Status Throttled(std::string message, std::chrono::milliseconds retry_after);

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return ok(); }

  // Whole message including every cause's text; empty for OK.
  std::string message() const;
  ErrorKind kind() const;
  // The wrapped cause, or OK when there is none.
  Status cause() const;
  // The innermost error of the chain (this one when there is no cause).
  Status root() const;
  // True when this error or any cause in its chain has the given kind.
  bool Has(ErrorKind kind) const;
  // True when `other` (an error value) is this error or one of its causes.
  bool Contains(const Status& other) const;
  // The system errno of the first errno-based error in the chain, or 0.
  int SysErrno() const;
  // The wait of the first throttled error in the chain, if any.
  std::optional<std::chrono::milliseconds> RetryAfter() const;

 private:
  struct Rep {
    std::string text;
    ErrorKind kind = ErrorKind::kGeneric;
    int sys_errno = 0;
    std::optional<std::chrono::milliseconds> retry_after;
    std::shared_ptr<const Rep> cause;
  };
  explicit Status(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// Sentinels: each call returns a fresh error of the given kind with the
// conventional text, for use as causes.
Status NotFoundError(std::string message = "记录不存在");
Status ConflictError(std::string message = "记录冲突");
Status CanceledError();
Status DeadlineExceededError();

namespace internal {
// Prints the error and aborts the process.
[[noreturn]] void DieOnErrorValue(const Status& status);
}  // namespace internal

// Result<T>: a value or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Status status) : status_(std::move(status)) {  // NOLINT
    if (status_.ok()) status_ = Status::Error("内部错误：结果缺少值");
  }

  bool ok() const { return status_.ok(); }
  const Status& status() const { return status_; }
  // Reading the value of an error result is a programming error: it aborts
  // with the error's message instead of reading an empty value.
  T& value() & { return Checked(); }
  const T& value() const& { return Checked(); }
  T&& value() && { return std::move(Checked()); }
  T* operator->() { return &Checked(); }
  const T* operator->() const { return &Checked(); }
  T& operator*() & { return Checked(); }
  const T& operator*() const& { return Checked(); }

 private:
  T& Checked() {
    if (!value_) internal::DieOnErrorValue(status_);
    return *value_;
  }
  const T& Checked() const {
    if (!value_) internal::DieOnErrorValue(status_);
    return *value_;
  }
  std::optional<T> value_;
  Status status_;
};

}  // namespace kelpo::core

// Returns early with the error of an expression producing a Status.
#define KELPO_RETURN_IF_ERROR(expr)           \
  do {                                        \
    ::kelpo::core::Status kelpo_s_ = (expr);  \
    if (!kelpo_s_.ok()) return kelpo_s_;      \
  } while (0)
