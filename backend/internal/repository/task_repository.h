// Tracked tasks with their attempts, and audit entries.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/internal/core/context.h"
#include "backend/internal/database/pool.h"

namespace kelpo::repository {

// These texts are stored in the status columns and written to JSON as they stand. The SQL in the
// repository also spells several of them out, so changing a value here means changing those
// statements and the rows already stored.
inline constexpr char kTaskQueued[] = "queued";
inline constexpr char kTaskRunning[] = "running";
inline constexpr char kTaskSuccess[] = "success";
inline constexpr char kTaskFailed[] = "failed";
inline constexpr char kTaskCancelled[] = "cancelled";

// The longest failure detail a task keeps (bytes of UTF-8).
inline constexpr size_t kTaskDetailMax = 4000;

// A task as stored and as sent to clients. Empty strings stand for "not set" in the optional IDs
// and the key, and such fields are left out of the JSON.
struct Task {
  std::string id, domain_id, task_type, status, stage, message;
  std::string operator_id, certificate_version_id, idempotency_key;
  std::string detail;  // the whole cause of a failure (SetTaskDetail); empty otherwise
  // Absent until the task has started or ended; no special date stands for "not yet".
  std::optional<core::TimePoint> started_at, finished_at;
  // Left at the default, these are filled in by CreateTask.
  core::TimePoint created_at{}, updated_at{};
  // Compares all members, the times included, so two reads of one task differ once updated_at has
  // moved.
  bool operator==(const Task&) const = default;
};

// One try at running a task, tied to it by task_id. It has its own status, which must be closed
// separately with FinishAttempt unless the task is cancelled or recovered.
struct TaskAttempt {
  std::string id, task_id;
  int64_t attempt_number = 0;
  std::string stage, status, message;
  std::optional<core::TimePoint> started_at, finished_at;
  core::TimePoint created_at{};
  bool operator==(const TaskAttempt&) const = default;
};

// ListAuditLogs fills this by position, so the order of the members must match its SELECT list.
// The five texts share a type, and a swap would compile without complaint.
struct AuditLog {
  std::string action, resource_type, resource_id, status, message;
  core::TimePoint created_at{};
};

// Queued or running: not finished yet.
inline bool IsActiveTask(const Task& t) { return t.status == kTaskQueued || t.status == kTaskRunning; }

// Declared in the namespace of the types because nlohmann::json finds these functions by
// argument-dependent lookup.
void to_json(nlohmann::json& j, const Task& t);
void to_json(nlohmann::json& j, const TaskAttempt& a);
void to_json(nlohmann::json& j, const AuditLog& a);

// Storage interface for tasks and attempts, so callers need not depend on SQL. Usually a task is
// created, then an attempt under it, and both are closed at the end by UpdateTask and
// FinishAttempt; neither call touches the other's record. Only cancelling and recovery handle both
// at once.
class TaskRepository {
 public:
  virtual ~TaskRepository() = default;
  virtual core::Status CreateTask(const core::Context& ctx, const Task& t) = 0;
  virtual core::Result<Task> GetTask(const core::Context& ctx, const std::string& id) = 0;
  virtual core::Result<std::vector<Task>> ListTasks(const core::Context& ctx, const std::string& domain_id,
                                                    int limit) = 0;
  // Changes only a task that is still queued or running.
  virtual core::Status UpdateTask(const core::Context& ctx, const std::string& id, const std::string& status,
                                  const std::string& stage, const std::string& message,
                                  std::optional<core::TimePoint> started,
                                  std::optional<core::TimePoint> finished) = 0;
  // Why a task failed, in full (its message is the short form the task
  // list shows); cut to kTaskDetailMax bytes.
  virtual core::Status SetTaskDetail(const core::Context& ctx, const std::string& id, const std::string& detail) = 0;
  // Idempotent: cancelling a cancelled task succeeds.
  virtual core::Status CancelTask(const core::Context& ctx, const std::string& id, const std::string& message,
                                  std::optional<core::TimePoint> finished) = 0;
  // Meant for the time after a restart. "at" is the finish time to record, the present when
  // absent; the result is the number of tasks marked failed.
  virtual core::Result<int64_t> RecoverInterruptedTasks(const core::Context& ctx,
                                                        std::optional<core::TimePoint> at) = 0;
  // Considers only queued or running tasks, so it can show that a domain already has such work
  // under way.
  virtual core::Result<Task> FindActiveTaskByDomain(const core::Context& ctx, const std::string& domain_id,
                                                    const std::string& task_type) = 0;
  // Also finds closed tasks, unlike the lookup above.
  virtual core::Result<Task> FindTaskByIdempotencyKey(const core::Context& ctx, const std::string& domain_id,
                                                      const std::string& key) = 0;
  virtual core::Status CreateAttempt(const core::Context& ctx, const TaskAttempt& a) = 0;
  // A finish that arrives after the attempt was cancelled returns OK and changes nothing.
  virtual core::Status FinishAttempt(const core::Context& ctx, const std::string& id, const std::string& status,
                                     const std::string& message, std::optional<core::TimePoint> finished) = 0;
  virtual core::Result<std::vector<TaskAttempt>> ListAttempts(const core::Context& ctx,
                                                              const std::string& task_id) = 0;
};

// The writing side only, so code that records entries need not be able to read them.
class AuditRepository {
 public:
  virtual ~AuditRepository() = default;
  virtual core::Status CreateAuditLog(const core::Context& ctx, const AuditLog& entry) = 0;
};

// The reading side, kept as a separate interface; SQLAuditRepository implements both over one
// pool.
class AuditReader {
 public:
  virtual ~AuditReader() = default;
  virtual core::Result<std::vector<AuditLog>> ListAuditLogs(const core::Context& ctx, int limit) = 0;
};

// Holds no task data of its own: each call goes to the database, so several processes can work on
// the same tables.
class SQLTaskRepository : public TaskRepository {
 public:
  // The pool is shared and may be null, in which case the methods return an error. env is not
  // owned and must outlive the repository, which reads the clock through it.
  explicit SQLTaskRepository(std::shared_ptr<database::Pool> db, core::Env* env = core::Env::Default())
      : db_(std::move(db)), env_(env) {}
  core::Status CreateTask(const core::Context& ctx, const Task& t) override;
  core::Result<Task> GetTask(const core::Context& ctx, const std::string& id) override;
  core::Result<std::vector<Task>> ListTasks(const core::Context& ctx, const std::string& domain_id, int limit) override;
  core::Status UpdateTask(const core::Context& ctx, const std::string& id, const std::string& status,
                          const std::string& stage, const std::string& message, std::optional<core::TimePoint> started,
                          std::optional<core::TimePoint> finished) override;
  core::Status SetTaskDetail(const core::Context& ctx, const std::string& id, const std::string& detail) override;
  core::Status CancelTask(const core::Context& ctx, const std::string& id, const std::string& message,
                          std::optional<core::TimePoint> finished) override;
  core::Result<int64_t> RecoverInterruptedTasks(const core::Context& ctx, std::optional<core::TimePoint> at) override;
  core::Result<Task> FindActiveTaskByDomain(const core::Context& ctx, const std::string& domain_id,
                                            const std::string& task_type) override;
  core::Result<Task> FindTaskByIdempotencyKey(const core::Context& ctx, const std::string& domain_id,
                                              const std::string& key) override;
  core::Status CreateAttempt(const core::Context& ctx, const TaskAttempt& a) override;
  core::Status FinishAttempt(const core::Context& ctx, const std::string& id, const std::string& status,
                             const std::string& message, std::optional<core::TimePoint> finished) override;
  core::Result<std::vector<TaskAttempt>> ListAttempts(const core::Context& ctx, const std::string& task_id) override;

 private:
  // Expects a non-null db_ and a clause of fixed SQL text; p holds the values for its ? marks in
  // order.
  core::Result<Task> FindOne(const core::Context& ctx, const std::string& where, const std::vector<database::Value>& p);
  std::shared_ptr<database::Pool> db_;
  core::Env* env_;
};

// Serves both audit interfaces, so one object can be handed to writers and readers alike.
class SQLAuditRepository : public AuditRepository, public AuditReader {
 public:
  explicit SQLAuditRepository(std::shared_ptr<database::Pool> db, core::Env* env = core::Env::Default())
      : db_(std::move(db)), env_(env) {}
  core::Status CreateAuditLog(const core::Context& ctx, const AuditLog& entry) override;
  core::Result<std::vector<AuditLog>> ListAuditLogs(const core::Context& ctx, int limit) override;
  // Not part of either interface: code that prunes needs this concrete class.
  core::Result<int64_t> PruneExpiredAuditLogs(const core::Context& ctx, std::optional<core::TimePoint> cutoff);

 private:
  std::shared_ptr<database::Pool> db_;
  core::Env* env_;
};

}  // namespace kelpo::repository
