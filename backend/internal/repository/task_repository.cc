/*
 * Keeps tasks, their attempts and audit entries in SQL tables. Public methods first refuse a
 * missing pool, then trim and check their input, and only then run a statement; database errors
 * are mostly wrapped with the step that failed. Rows come back through the scan functions, which
 * depend on the column order of the SELECT texts. A task or attempt is open while queued or
 * running, and the status tests inside the UPDATE statements keep late writers from reopening a
 * closed one. Cancelling and restart recovery change a task and its attempts in one transaction,
 * so the two tables agree.
 */
#include "backend/internal/repository/task_repository.h"

#include "backend/internal/core/text.h"
#include "backend/internal/core/timefmt.h"
#include "backend/internal/repository/scan.h"

namespace kelpo::repository {
namespace {

using database::OptionalTime;
using database::Value;

// ScanTask reads these columns by position, so a column added or moved here must be added or moved
// there too. The trailing space lets a WHERE or ORDER BY clause be appended directly.
constexpr char kTaskColumns[] =
    "SELECT id, domain_id, task_type, status, stage, message, operator_id, certificate_version_id, "
    "idempotency_key, started_at, finished_at, created_at, updated_at, detail FROM tasks ";
// Bound to ScanAttempt in the same way.
constexpr char kAttemptColumns[] =
    "SELECT id, task_id, attempt_number, stage, status, message, started_at, finished_at, created_at "
    "FROM task_attempts ";
constexpr char kInterrupted[] = "服务重启导致任务中断，请重新执行";

core::Status NoPool() { return core::Status::Error("数据库连接不能为空"); }
core::Status Invalid(std::string m) { return core::Status::Error(std::move(m), core::ErrorKind::kInvalidArgument); }

// Exact match, case included. A new status must be added here, and also to the literal 'queued',
// 'running' lists in the SQL below if it counts as open.
bool IsStatus(const std::string& s) {
  return s == kTaskQueued || s == kTaskRunning || s == kTaskSuccess || s == kTaskFailed || s == kTaskCancelled;
}

// Out of range falls back to 50, not to the nearest bound: 200 stays 200, but 201 and 0 both give
// 50.
int ClampLimit(int limit) { return limit < 1 || limit > 200 ? 50 : limit; }

// The reads must follow kTaskColumns one for one. NULL text becomes an empty string and the start
// and finish times may be NULL, but a NULL created_at or updated_at fails the row.
core::Result<Task> ScanTask(const database::Row& row) {
  RowReader r(row);
  Task t;
  t.id = r.Text();
  t.domain_id = r.Text();
  t.task_type = r.Text();
  t.status = r.Text();
  t.stage = r.Text();
  t.message = r.Text();
  t.operator_id = r.Text();
  t.certificate_version_id = r.Text();
  t.idempotency_key = r.Text();
  t.started_at = r.OptionalTime();
  t.finished_at = r.OptionalTime();
  t.created_at = r.Time();
  t.updated_at = r.Time();
  t.detail = r.Text();
  // One check is enough for all the reads above, as the reader keeps the first failure; t must not
  // be returned before it.
  if (!r.status().ok()) return core::Status::Wrap("读取任务失败：", r.status());
  return t;
}

// Same scheme as ScanTask, in the order of kAttemptColumns.
core::Result<TaskAttempt> ScanAttempt(const database::Row& row) {
  RowReader r(row);
  TaskAttempt a;
  a.id = r.Text();
  a.task_id = r.Text();
  a.attempt_number = r.Int();
  a.stage = r.Text();
  a.status = r.Text();
  a.message = r.Text();
  a.started_at = r.OptionalTime();
  a.finished_at = r.OptionalTime();
  a.created_at = r.Time();
  if (!r.status().ok()) return core::Status::Wrap("读取任务尝试失败：", r.status());
  return a;
}

// An absent time leaves the key out of the object instead of writing null, so consumers must test
// for its presence.
void PutOptionalTime(nlohmann::json& j, const char* key, const std::optional<core::TimePoint>& t) {
  if (t) j[key] = core::FormatRFC3339Nano(*t);
}

}  // namespace

// The identifying fields, status, stage and message are written even when empty; the optional
// texts below appear only when they hold something.
void to_json(nlohmann::json& j, const Task& t) {
  j = nlohmann::json{{"id", t.id},         {"domain_id", t.domain_id}, {"task_type", t.task_type},
                     {"status", t.status}, {"stage", t.stage},         {"message", t.message}};
  if (!t.operator_id.empty()) j["operator_id"] = t.operator_id;
  if (!t.certificate_version_id.empty()) j["certificate_version_id"] = t.certificate_version_id;
  if (!t.idempotency_key.empty()) j["idempotency_key"] = t.idempotency_key;
  if (!t.detail.empty()) j["detail"] = t.detail;
  PutOptionalTime(j, "started_at", t.started_at);
  PutOptionalTime(j, "finished_at", t.finished_at);
  j["created_at"] = core::FormatRFC3339Nano(t.created_at);
  j["updated_at"] = core::FormatRFC3339Nano(t.updated_at);
}

// attempt_number goes out as a JSON number; the two optional times are left out when absent.
void to_json(nlohmann::json& j, const TaskAttempt& a) {
  j = nlohmann::json{{"id", a.id},         {"task_id", a.task_id}, {"attempt_number", a.attempt_number},
                     {"stage", a.stage},   {"status", a.status},   {"message", a.message}};
  PutOptionalTime(j, "started_at", a.started_at);
  PutOptionalTime(j, "finished_at", a.finished_at);
  j["created_at"] = core::FormatRFC3339Nano(a.created_at);
}

// Here no key is ever left out: an empty resource_id or message is written as an empty string.
void to_json(nlohmann::json& j, const AuditLog& a) {
  j = nlohmann::json{{"action", a.action},   {"resource_type", a.resource_type},
                     {"resource_id", a.resource_id}, {"status", a.status},
                     {"message", a.message}, {"created_at", core::FormatRFC3339Nano(a.created_at)}};
}

// Works on a trimmed copy, so the caller's task is unchanged and does not learn the defaults
// filled in here. The detail is not part of the insert; it is stored by SetTaskDetail.
core::Status SQLTaskRepository::CreateTask(const core::Context& ctx, const Task& in) {
  if (!db_) return NoPool();
  Task t = in;
  // The message is missing from this list on purpose of content: it is free text and is stored
  // exactly as given.
  for (std::string* f : {&t.id, &t.domain_id, &t.task_type, &t.status, &t.stage, &t.operator_id,
                         &t.certificate_version_id, &t.idempotency_key}) {
    *f = core::TrimSpace(*f);
  }
  // Defaults come after trimming, so a status of only spaces also becomes queued, and before
  // IsStatus, which would refuse an empty one.
  if (t.status.empty()) t.status = kTaskQueued;
  if (t.stage.empty()) t.stage = kTaskQueued;
  if (t.id.empty() || t.domain_id.empty() || t.task_type.empty()) return Invalid("任务 ID、域名 ID 和任务类型不能为空");
  if (!IsStatus(t.status)) return Invalid("任务状态无效：" + t.status);
  // A default-constructed time means "not given". With neither time set, both columns get the same
  // reading of the clock, as updated falls back to created.
  const core::TimePoint created = t.created_at != core::TimePoint{} ? t.created_at : env_->Now();
  const core::TimePoint updated = t.updated_at != core::TimePoint{} ? t.updated_at : created;
  // The values are bound by position: thirteen columns, thirteen marks and thirteen values must
  // stay in step.
  core::Result<int64_t> r = db_->Exec(
      ctx,
      "INSERT INTO tasks (id, domain_id, task_type, status, stage, message, operator_id, certificate_version_id, "
      "idempotency_key, started_at, finished_at, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {t.id, t.domain_id, t.task_type, t.status, t.stage, t.message, t.operator_id, t.certificate_version_id,
       t.idempotency_key, OptionalTime(t.started_at), OptionalTime(t.finished_at), created, updated});
  if (!r.ok()) return core::Status::Wrap("创建任务失败：", r.status());
  return core::Status::OK();
}

// Shared by the single-task lookups, which check the pool before calling. The where text is joined
// into the SQL as it is, so it must be fixed text with ? marks, and input belongs in params.
core::Result<Task> SQLTaskRepository::FindOne(const core::Context& ctx, const std::string& where,
                                              const std::vector<Value>& params) {
  core::Result<database::Row> row = db_->QueryRow(ctx, kTaskColumns + where, params);
  // "No rows" is passed on unwrapped so that callers can tell a missing task from a database
  // failure with IsNoRows; other errors get the prefix.
  if (!row.ok()) return database::IsNoRows(row.status()) ? row.status() : core::Status::Wrap("读取任务失败：", row.status());
  return ScanTask(*row);
}

// An unknown ID comes back as the no-rows status from FindOne, not as an empty task.
core::Result<Task> SQLTaskRepository::GetTask(const core::Context& ctx, const std::string& raw) {
  if (!db_) return NoPool();
  const std::string id = core::TrimSpace(raw);
  if (id.empty()) return Invalid("任务 ID 不能为空");
  return FindOne(ctx, "WHERE id = ?", {id});
}

// A blank domain ID lists the tasks of all domains, newest first.
core::Result<std::vector<Task>> SQLTaskRepository::ListTasks(const core::Context& ctx, const std::string& raw_domain,
                                                             int limit) {
  if (!db_) return NoPool();
  const std::string domain_id = core::TrimSpace(raw_domain);
  std::string sql = kTaskColumns;
  std::vector<Value> params;
  // The clause and its value are added together, before the limit, since values are matched to the
  // ? marks from left to right.
  if (!domain_id.empty()) {
    sql += "WHERE domain_id = ? ";
    params.push_back(domain_id);
  }
  sql += "ORDER BY created_at DESC LIMIT ?";
  params.push_back(int64_t{ClampLimit(limit)});
  core::Result<database::Rows> rows = db_->Query(ctx, sql, params);
  if (!rows.ok()) return core::Status::Wrap("查询任务列表失败：", rows.status());
  std::vector<Task> out;
  for (const database::Row& row : *rows) {
    core::Result<Task> t = ScanTask(row);
    // One unreadable row fails the whole list; no partial result is returned.
    if (!t.ok()) return t.status();
    out.push_back(std::move(*t));
  }
  return out;
}

// Status, stage, message and both times are all overwritten from the arguments. A caller that
// finishes a task must therefore pass its start time again to keep it. Attempts are not touched.
core::Status SQLTaskRepository::UpdateTask(const core::Context& ctx, const std::string& raw_id,
                                           const std::string& raw_status, const std::string& raw_stage,
                                           const std::string& message, std::optional<core::TimePoint> started,
                                           std::optional<core::TimePoint> finished) {
  if (!db_) return NoPool();
  const std::string id = core::TrimSpace(raw_id), status = core::TrimSpace(raw_status),
                    stage = core::TrimSpace(raw_stage);
  if (id.empty()) return Invalid("任务 ID 不能为空");
  if (!IsStatus(status) || stage.empty()) return Invalid("任务状态或阶段无效");
  // The status test sits in the same statement as the write. With a separate read first, a cancel
  // arriving in between could be overwritten by a late "success".
  core::Result<int64_t> r = db_->Exec(
      ctx,
      "UPDATE tasks SET status = ?, stage = ?, message = ?, started_at = ?, finished_at = ?, updated_at = ? "
      "WHERE id = ? AND status IN ('queued', 'running')",
      {status, stage, message, OptionalTime(started), OptionalTime(finished), env_->Now(), id});
  if (!r.ok()) return core::Status::Wrap("更新任务失败：", r.status());
  // No row matched: the ID is unknown or the task is already closed. The caller sees the same
  // status for both.
  if (*r == 0) return database::ErrNoRows();
  return core::Status::OK();
}

// Has no status test, unlike UpdateTask, so the detail can be stored after the task was marked
// failed. It leaves updated_at as it was.
core::Status SQLTaskRepository::SetTaskDetail(const core::Context& ctx, const std::string& raw_id,
                                              const std::string& detail) {
  if (!db_) return NoPool();
  const std::string id = core::TrimSpace(raw_id);
  if (id.empty()) return Invalid("任务 ID 不能为空");
  // MySQL counts the column in characters, each at most 4 bytes: the byte
  // limit keeps within it whatever the text.
  const std::string kept(core::UTF8Prefix(detail, kTaskDetailMax));
  core::Result<int64_t> r = db_->Exec(ctx, "UPDATE tasks SET detail = ? WHERE id = ?", {kept, id});
  if (!r.ok()) return core::Status::Wrap("更新任务失败：", r.status());
  if (*r == 0) return database::ErrNoRows();
  return core::Status::OK();
}

// Closes an open task together with its open attempts. When nothing was open, the stored status
// decides: already cancelled is a success, another closed state is a conflict, and a missing task
// gives the no-rows status.
core::Status SQLTaskRepository::CancelTask(const core::Context& ctx, const std::string& raw_id,
                                           const std::string& message, std::optional<core::TimePoint> finished) {
  if (!db_) return NoPool();
  const std::string id = core::TrimSpace(raw_id);
  if (id.empty()) return Invalid("任务 ID 不能为空");
  // Only the paths that return OK reach Commit(); the error returns below leave the transaction
  // uncommitted.
  core::Result<std::unique_ptr<database::Tx>> tx = db_->Begin(ctx);
  if (!tx.ok()) return core::Status::Wrap("开始取消任务事务失败：", tx.status());
  database::Tx& t = **tx;
  // The stage is not in the SET list, so a cancelled task still shows how far it had come.
  core::Result<int64_t> changed =
      t.Exec(ctx,
             "UPDATE tasks SET status = 'cancelled', message = ?, finished_at = ?, updated_at = ? "
             "WHERE id = ? AND status IN ('queued', 'running')",
             {message, OptionalTime(finished), env_->Now(), id});
  if (!changed.ok()) return core::Status::Wrap("取消任务失败：", changed.status());
  if (*changed > 0) {
    // Attempts that already ended keep their own outcome. For example, with attempt 1 failed and
    // attempt 2 running, only attempt 2 becomes cancelled.
    core::Result<int64_t> r = t.Exec(ctx,
                                     "UPDATE task_attempts SET status = 'cancelled', message = ?, finished_at = ? "
                                     "WHERE task_id = ? AND status IN ('queued', 'running')",
                                     {message, OptionalTime(finished), id});
    if (!r.ok()) return core::Status::Wrap("取消任务尝试失败：", r.status());
    if (core::Status s = t.Commit(); !s.ok()) return core::Status::Wrap("提交取消任务事务失败：", s);
    return core::Status::OK();
  }
  // Read through the same transaction as the update, to find out why it changed nothing.
  core::Result<database::Row> row = t.QueryRow(ctx, "SELECT status FROM tasks WHERE id = ?", {id});
  if (!row.ok()) return database::IsNoRows(row.status()) ? row.status() : core::Status::Wrap("读取任务失败：", row.status());
  // The message and finish time of the first cancel stay; those of this call are dropped.
  if (row->cols[0] && *row->cols[0] == kTaskCancelled) {
    if (core::Status s = t.Commit(); !s.ok()) return core::Status::Wrap("提交重复取消任务事务失败：", s);
    return core::Status::OK();
  }
  // For example a task stored as "success": its result stands and the caller gets kConflict.
  return core::Status::Error("任务当前无法取消", core::ErrorKind::kConflict);
}

// Marks as failed the open tasks and attempts that no live lease covers. The result counts tasks
// only, not attempts.
core::Result<int64_t> SQLTaskRepository::RecoverInterruptedTasks(const core::Context& ctx,
                                                                 std::optional<core::TimePoint> at) {
  if (!db_) return NoPool();
  // This is only the time written to the rows. Whether a lease is live is judged by the clock
  // below, so a caller's past or future "at" does not change which tasks are picked.
  const core::TimePoint when = at.value_or(env_->Now());
  // A task whose domain lease is live belongs to another process on this
  // database that is still working on it.
  const int64_t now_ms = UnixMillis(env_->Now());
  // A lease ending exactly now no longer counts, as the comparison is strict. The test on task_id
  // drops empty values and also NULL, because NULL <> '' is not true; a single NULL in the list
  // would make NOT IN match no row at all, and nothing would be recovered.
  static constexpr const char* kLiveTasks =
      "(SELECT task_id FROM domain_operation_leases WHERE expires_at > ? AND task_id <> '')";
  core::Result<std::unique_ptr<database::Tx>> tx = db_->Begin(ctx);
  if (!tx.ok()) return core::Status::Wrap("开始恢复中断任务事务失败：", tx.status());
  // now_ms comes last because its ? mark stands in the subquery appended at the end. The stage is
  // replaced too, which sets these failures apart from ordinary ones.
  core::Result<int64_t> changed = (*tx)->Exec(
      ctx,
      std::string("UPDATE tasks SET status = 'failed', stage = 'service_restart', message = ?, finished_at = ?, "
                  "updated_at = ? WHERE status IN ('queued', 'running') AND id NOT IN ") + kLiveTasks,
      {std::string(kInterrupted), when, when, now_ms});
  if (!changed.ok()) return core::Status::Wrap("恢复中断任务失败：", changed.status());
  // Uses the same now_ms as the first update, so a lease that runs out between the two statements
  // does not split a task from its attempts. The test looks at the attempt's own status, so an
  // attempt left open under a closed task is also failed.
  core::Result<int64_t> r =
      (*tx)->Exec(ctx,
                  std::string("UPDATE task_attempts SET status = 'failed', message = ?, finished_at = ? "
                              "WHERE status IN ('queued', 'running') AND task_id NOT IN ") + kLiveTasks,
                  {std::string(kInterrupted), when, now_ms});
  if (!r.ok()) return core::Status::Wrap("恢复中断任务尝试失败：", r.status());
  if (core::Status s = (*tx)->Commit(); !s.ok()) return core::Status::Wrap("提交中断任务恢复事务失败：", s);
  return *changed;
}

// Returns the newest open task of this type, or the no-rows status when there is none.
core::Result<Task> SQLTaskRepository::FindActiveTaskByDomain(const core::Context& ctx, const std::string& raw_domain,
                                                             const std::string& raw_type) {
  if (!db_) return NoPool();
  const std::string domain_id = core::TrimSpace(raw_domain), type = core::TrimSpace(raw_type);
  if (domain_id.empty() || type.empty()) return Invalid("域名 ID 和任务类型不能为空");
  return FindOne(ctx,
                 "WHERE domain_id = ? AND task_type = ? AND status IN ('queued', 'running') "
                 "ORDER BY created_at DESC LIMIT 1",
                 {domain_id, type});
}

// Looks at tasks in any state, so a repeated request also finds one that has finished. The key
// counts only within its domain.
core::Result<Task> SQLTaskRepository::FindTaskByIdempotencyKey(const core::Context& ctx,
                                                               const std::string& raw_domain,
                                                               const std::string& raw_key) {
  if (!db_) return NoPool();
  const std::string domain_id = core::TrimSpace(raw_domain), key = core::TrimSpace(raw_key);
  // CreateTask accepts tasks without a key and stores it empty, so a blank key let through here
  // would match those unrelated tasks.
  if (domain_id.empty() || key.empty()) return Invalid("域名 ID 和幂等键不能为空");
  return FindOne(ctx, "WHERE domain_id = ? AND idempotency_key = ? ORDER BY created_at DESC LIMIT 1",
                 {domain_id, key});
}

// Unlike CreateTask, fills in no default status or stage; only a missing creation time is
// supplied.
core::Status SQLTaskRepository::CreateAttempt(const core::Context& ctx, const TaskAttempt& in) {
  if (!db_) return NoPool();
  TaskAttempt a = in;
  for (std::string* f : {&a.id, &a.task_id, &a.stage, &a.status}) *f = core::TrimSpace(*f);
  // Attempt numbers start at 1; the struct's default of 0 is refused, so a caller must set it.
  if (a.id.empty() || a.task_id.empty() || a.attempt_number <= 0) return Invalid("任务尝试必要字段不能为空");
  if (a.stage.empty() || !IsStatus(a.status)) return Invalid("任务尝试阶段或状态无效");
  const core::TimePoint created = a.created_at != core::TimePoint{} ? a.created_at : env_->Now();
  core::Result<int64_t> r = db_->Exec(
      ctx,
      "INSERT INTO task_attempts (id, task_id, attempt_number, stage, status, message, started_at, finished_at, "
      "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {a.id, a.task_id, a.attempt_number, a.stage, a.status, a.message, OptionalTime(a.started_at),
       OptionalTime(a.finished_at), created});
  if (!r.ok()) return core::Status::Wrap("创建任务尝试失败：", r.status());
  return core::Status::OK();
}

// Can be called again with the same outcome. The given status need only be a known one; it is not
// checked to be a closed one.
core::Status SQLTaskRepository::FinishAttempt(const core::Context& ctx, const std::string& raw_id,
                                              const std::string& raw_status, const std::string& message,
                                              std::optional<core::TimePoint> finished) {
  if (!db_) return NoPool();
  const std::string id = core::TrimSpace(raw_id), status = core::TrimSpace(raw_status);
  if (id.empty() || !IsStatus(status)) return Invalid("任务尝试 ID 或状态无效");
  // The status is bound twice, once to set it and once to let a repeated finish through. An
  // attempt stored as "success" and finished as "success" again takes the new message and time,
  // while "failed" does not match it.
  core::Result<int64_t> r = db_->Exec(
      ctx,
      "UPDATE task_attempts SET status = ?, message = ?, finished_at = ? "
      "WHERE id = ? AND (status IN ('queued', 'running') OR status = ?)",
      {status, message, OptionalTime(finished), id, status});
  if (!r.ok()) return core::Status::Wrap("完成任务尝试失败：", r.status());
  if (*r > 0) return core::Status::OK();
  // Zero changed rows has several causes, so the stored status is read back to tell them apart. An
  // unknown ID ends at the next line with the error of this query.
  core::Result<database::Row> row = db_->QueryRow(ctx, "SELECT status FROM task_attempts WHERE id = ?", {id});
  if (!row.ok()) return row.status();
  const std::string stored = row->cols[0].value_or("");
  // A cancelled attempt keeps its state; the late finish is accepted quietly.
  // (MySQL reports no change when the same values are written again.)
  if (stored == kTaskCancelled || stored == status) return core::Status::OK();
  // The attempt exists but ended differently, for example stored "failed" when "success" was asked
  // for.
  return database::ErrNoRows();
}

// Oldest attempt first. A task without attempts, or an unknown ID, gives an empty list and no
// error.
core::Result<std::vector<TaskAttempt>> SQLTaskRepository::ListAttempts(const core::Context& ctx,
                                                                       const std::string& raw) {
  if (!db_) return NoPool();
  const std::string task_id = core::TrimSpace(raw);
  if (task_id.empty()) return Invalid("任务 ID 不能为空");
  core::Result<database::Rows> rows =
      db_->Query(ctx, std::string(kAttemptColumns) + "WHERE task_id = ? ORDER BY attempt_number ASC", {task_id});
  if (!rows.ok()) return core::Status::Wrap("查询任务尝试失败：", rows.status());
  std::vector<TaskAttempt> out;
  for (const database::Row& row : *rows) {
    core::Result<TaskAttempt> a = ScanAttempt(row);
    if (!a.ok()) return a.status();
    out.push_back(std::move(*a));
  }
  return out;
}

// Only action, resource_type and status are required; resource_id may be empty, for actions
// without a single target. The message is stored untrimmed.
core::Status SQLAuditRepository::CreateAuditLog(const core::Context& ctx, const AuditLog& in) {
  if (!db_) return NoPool();
  AuditLog a = in;
  for (std::string* f : {&a.action, &a.resource_type, &a.resource_id, &a.status}) *f = core::TrimSpace(*f);
  if (a.action.empty() || a.resource_type.empty() || a.status.empty()) return Invalid("审计日志必要字段不能为空");
  const core::TimePoint created = a.created_at != core::TimePoint{} ? a.created_at : env_->Now();
  core::Result<int64_t> r = db_->Exec(
      ctx,
      "INSERT INTO audit_logs (action, resource_type, resource_id, status, message, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      {a.action, a.resource_type, a.resource_id, a.status, a.message, created});
  if (!r.ok()) return core::Status::Wrap("保存审计日志失败：", r.status());
  return core::Status::OK();
}

// Newest first; the id settles the order of entries written at the same instant, so the list does
// not change between calls.
core::Result<std::vector<AuditLog>> SQLAuditRepository::ListAuditLogs(const core::Context& ctx, int limit) {
  if (!db_) return NoPool();
  // The limit is clamped here and written as a number, never taken from input as text.
  const std::string sql =
      "SELECT action, resource_type, resource_id, status, message, created_at FROM audit_logs "
      "ORDER BY created_at DESC, id DESC LIMIT " +
      std::to_string(ClampLimit(limit));
  core::Result<database::Rows> rows = db_->Query(ctx, sql);
  if (!rows.ok()) return core::Status::Wrap("查询审计日志失败：", rows.status());
  std::vector<AuditLog> out;
  for (const database::Row& row : *rows) {
    RowReader r(row);
    // Braces evaluate their items from left to right, which these reads rely on to match the
    // SELECT list. A constructor call with parentheses would not promise that order.
    AuditLog a{r.Text(), r.Text(), r.Text(), r.Text(), r.Text(), r.Time()};
    if (!r.status().ok()) return core::Status::Wrap("读取审计日志失败：", r.status());
    out.push_back(std::move(a));
  }
  return out;
}

// Returns the number of deleted entries. The comparison is strict, so an entry created exactly at
// the cutoff stays.
core::Result<int64_t> SQLAuditRepository::PruneExpiredAuditLogs(const core::Context& ctx,
                                                                std::optional<core::TimePoint> cutoff) {
  if (!db_) return NoPool();
  // A default-constructed time counts as missing, as in the create methods, and is refused instead
  // of being used as a real date.
  if (!cutoff || *cutoff == core::TimePoint{}) return Invalid("审计日志清理时间不能为空");
  core::Result<int64_t> r = db_->Exec(ctx, "DELETE FROM audit_logs WHERE created_at < ?", {*cutoff});
  if (!r.ok()) return core::Status::Wrap("清理过期审计日志失败：", r.status());
  return *r;
}

}  // namespace kelpo::repository
