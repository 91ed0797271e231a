/*
 * Stores deployment servers and their domain links through SQL on a shared connection pool. Writes
 * normalize and validate the server, encode its two command lists as JSON text and bind everything
 * as parameters; reads select kColumns and rebuild each server in ScanServer, which reverses that
 * encoding. Changes that touch domain_servers run in a transaction and take effect only at
 * Commit(). Database errors are wrapped with a message naming the failed step, whereas a server
 * that is not found comes back as the plain no-rows status.
 */
#include "backend/internal/repository/server_repository.h"

#include <algorithm>

#include "backend/internal/core/text.h"
#include "backend/internal/repository/scan.h"

namespace kelpo::repository {
namespace {

// ScanServer reads these by position, so a column added, removed or moved here needs the same
// change there. The table prefix keeps names such as created_at unambiguous in the join with
// domain_servers, which has a created_at of its own.
constexpr char kColumns[] =
    "servers.id, servers.name, servers.address, servers.port, servers.username, servers.private_key_ref, "
    "servers.host_key_fingerprint, servers.certificate_path, servers.private_key_path, "
    "servers.certificate_chain_path, servers.web_server, servers.validation_command_json, "
    "servers.reload_command_json, servers.created_at, servers.updated_at";

core::Status NoPool() { return core::Status::Error("数据库连接不能为空"); }

// Maps an empty command to an absent list, so it is stored as the JSON literal null and not as
// "[]". ScanServer maps null back to an empty vector, which closes the round trip.
std::optional<std::vector<std::string>> AsList(const std::vector<std::string>& v) {
  return v.empty() ? std::nullopt : std::optional<std::vector<std::string>>(v);
}

// Consumes the columns strictly in kColumns order. The JSON texts are held back until all columns
// are read, so the two time columns behind them are still taken from the right positions.
core::Result<deployment::Server> ScanServer(const database::Row& row) {
  RowReader r(row);
  deployment::Server s;
  s.id = r.Text();
  s.name = r.Text();
  s.address = r.Text();
  s.port = r.Int();
  s.username = r.Text();
  s.private_key_ref = r.Text();
  s.host_key_fingerprint = r.Text();
  s.certificate_path = r.Text();
  s.private_key_path = r.Text();
  s.certificate_chain_path = r.Text();
  s.web_server = r.Text();
  const std::string validation = r.Text();
  const std::string reload = r.Text();
  s.created_at = r.Time();
  s.updated_at = r.Time();
  // Checked before the JSON is decoded: a reader that ran out of columns returns empty text, and
  // parsing that would report a JSON error in place of the real cause.
  if (!r.status().ok()) return core::Status::Wrap("读取服务器失败：", r.status());
  auto v = DecodeList(validation);
  if (!v.ok()) return core::Status::Wrap("解析配置校验命令失败：", v.status());
  auto rl = DecodeList(reload);
  if (!rl.ok()) return core::Status::Wrap("解析 reload 命令失败：", rl.status());
  // A stored null decodes to nullopt and becomes an empty command here.
  s.validation_command = v->value_or(std::vector<std::string>{});
  s.reload_command = rl->value_or(std::vector<std::string>{});
  return s.Normalize();
}

struct Encoded {
  std::string validation, reload;
};

// Encodes both command lists up front, so a string that cannot be written as JSON, such as one
// with invalid UTF-8, fails before any SQL is sent.
core::Result<Encoded> EncodeCommands(const deployment::Server& s) {
  core::Result<std::string> reload = EncodeList(AsList(s.reload_command));
  if (!reload.ok()) return core::Status::Wrap("编码 reload 命令失败：", reload.status());
  core::Result<std::string> validation = EncodeList(AsList(s.validation_command));
  if (!validation.ok()) return core::Status::Wrap("编码配置校验命令失败：", validation.status());
  return Encoded{*validation, *reload};
}

}  // namespace

core::Status SQLServerRepository::CreateServer(const core::Context& ctx, const deployment::Server& in) {
  if (!db_) return NoPool();
  // Validation sees the normalized copy, and that same copy is what gets stored; the caller's
  // object stays unchanged.
  const deployment::Server s = in.Normalize();
  KELPO_RETURN_IF_ERROR(s.Validate());
  core::Result<Encoded> cmds = EncodeCommands(s);
  if (!cmds.ok()) return cmds.status();
  // A default TimePoint counts as unset. With neither time given, the clock is read once and both
  // columns get the same value; with only created_at given, updated_at copies it.
  const core::TimePoint created = s.created_at != core::TimePoint{} ? s.created_at : env_->Now();
  const core::TimePoint updated = s.updated_at != core::TimePoint{} ? s.updated_at : created;
  core::Result<int64_t> r = db_->Exec(
      ctx,
      "INSERT INTO servers (id, name, address, port, username, private_key_ref, host_key_fingerprint, "
      "certificate_path, private_key_path, certificate_chain_path, web_server, validation_command_json, "
      "reload_command_json, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {s.id, s.name, s.address, s.port, s.username, s.private_key_ref, s.host_key_fingerprint, s.certificate_path,
       s.private_key_path, s.certificate_chain_path, s.web_server, cmds->validation, cmds->reload, created, updated});
  if (!r.ok()) return core::Status::Wrap("保存服务器失败：", r.status());
  return core::Status::OK();
}

core::Status SQLServerRepository::UpdateServer(const core::Context& ctx, const deployment::Server& in) {
  if (!db_) return NoPool();
  const deployment::Server s = in.Normalize();
  KELPO_RETURN_IF_ERROR(s.Validate());
  core::Result<Encoded> cmds = EncodeCommands(s);
  if (!cmds.ok()) return cmds.status();
  // Only updated_at is written. created_at is absent from the SET list, so the stored creation
  // time survives whatever the caller passes in.
  const core::TimePoint updated = s.updated_at != core::TimePoint{} ? s.updated_at : env_->Now();
  core::Result<int64_t> r = db_->Exec(
      ctx,
      "UPDATE servers SET name = ?, address = ?, port = ?, username = ?, private_key_ref = ?, "
      "host_key_fingerprint = ?, certificate_path = ?, private_key_path = ?, certificate_chain_path = ?, "
      "web_server = ?, validation_command_json = ?, reload_command_json = ?, updated_at = ? WHERE id = ?",
      {s.name, s.address, s.port, s.username, s.private_key_ref, s.host_key_fingerprint, s.certificate_path,
       s.private_key_path, s.certificate_chain_path, s.web_server, cmds->validation, cmds->reload, updated, s.id});
  if (!r.ok()) return core::Status::Wrap("更新服务器失败：", r.status());
  // An UPDATE that matches no id is not an SQL error, so the affected row count is what reveals a
  // missing server.
  if (*r == 0) return database::ErrNoRows();
  return core::Status::OK();
}

core::Result<deployment::Server> SQLServerRepository::GetServerByID(const core::Context& ctx, const std::string& id) {
  if (!db_) return NoPool();
  core::Result<database::Row> row =
      db_->QueryRow(ctx, std::string("SELECT ") + kColumns + " FROM servers WHERE id = ?", {core::TrimSpace(id)});
  // The no-rows status is returned without a prefix, which lets callers tell a missing server from
  // a failed query.
  if (!row.ok()) {
    return database::IsNoRows(row.status()) ? row.status() : core::Status::Wrap("读取服务器失败：", row.status());
  }
  return ScanServer(*row);
}

// Shared by both list methods. The sql must select exactly kColumns in order, and query_error
// prefixes only failures of the query itself. One row that cannot be decoded fails the whole call,
// so no partial list is returned; no matching rows give an empty list.
core::Result<std::vector<deployment::Server>> SQLServerRepository::ListWhere(
    const core::Context& ctx, const std::string& sql, const std::vector<database::Value>& params,
    const char* query_error) {
  if (!db_) return NoPool();
  core::Result<database::Rows> rows = db_->Query(ctx, sql, params);
  if (!rows.ok()) return core::Status::Wrap(query_error, rows.status());
  std::vector<deployment::Server> out;
  for (const database::Row& row : *rows) {
    core::Result<deployment::Server> s = ScanServer(row);
    if (!s.ok()) return s.status();
    out.push_back(std::move(*s));
  }
  return out;
}

// The id as second sort key keeps the order stable between servers with the same name.
core::Result<std::vector<deployment::Server>> SQLServerRepository::ListServers(const core::Context& ctx) {
  return ListWhere(ctx, std::string("SELECT ") + kColumns + " FROM servers ORDER BY servers.name, servers.id", {},
                   "查询服务器失败：");
}

core::Result<std::vector<deployment::Server>> SQLServerRepository::ListServersByDomainID(
    const core::Context& ctx, const std::string& domain_id) {
  return ListWhere(ctx,
                   std::string("SELECT ") + kColumns +
                       " FROM servers INNER JOIN domain_servers ON domain_servers.server_id = servers.id"
                       " WHERE domain_servers.domain_id = ? ORDER BY servers.name, servers.id",
                   {core::TrimSpace(domain_id)}, "查询域名部署服务器失败：");
}

// Checks and cleans the whole id list before opening the transaction, so bad input never touches
// the database. An empty server_ids is valid and simply removes the domain's links.
core::Status SQLServerRepository::ReplaceDomainServers(const core::Context& ctx, const std::string& domain_id,
                                                       const std::vector<std::string>& server_ids) {
  if (!db_) return NoPool();
  if (core::TrimSpace(domain_id).empty()) return core::Status::Error("域名 ID 不能为空", core::ErrorKind::kInvalidArgument);
  std::vector<std::string> ids;
  for (const std::string& raw : server_ids) {
    std::string id = core::TrimSpace(raw);
    if (id.empty()) return core::Status::Error("服务器 ID 不能为空", core::ErrorKind::kInvalidArgument);
    // Keeps the first occurrence after trimming: {" a", "b", "a"} becomes {"a", "b"}, so no link
    // is inserted twice. The linear search suits short lists.
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
  }
  // Each early return below destroys the Tx without Commit(). Keeping the old links on failure
  // therefore depends on an uncommitted Tx discarding its work.
  core::Result<std::unique_ptr<database::Tx>> tx = db_->Begin(ctx);
  if (!tx.ok()) return core::Status::Wrap("开始更新域名服务器关联失败：", tx.status());
  if (auto r = (*tx)->Exec(ctx, "DELETE FROM domain_servers WHERE domain_id = ?", {domain_id}); !r.ok()) {
    return core::Status::Wrap("清理域名服务器关联失败：", r.status());
  }
  for (const std::string& id : ids) {
    core::Result<database::Row> count = (*tx)->QueryRow(ctx, "SELECT COUNT(*) FROM servers WHERE id = ?", {id});
    if (!count.ok()) return core::Status::Wrap("校验部署服务器失败：", count.status());
    // The count arrives as text, so it is compared with "0". An unknown server ends the call
    // before Commit(), even if earlier ids were already inserted.
    if (!count->cols[0] || *count->cols[0] == "0") {
      return core::Status::Error("部署服务器不存在：" + id, core::ErrorKind::kInvalidArgument);
    }
    const core::Result<int64_t> r = (*tx)->Exec(
        ctx, "INSERT INTO domain_servers (domain_id, server_id, created_at) VALUES (?, ?, ?)", {domain_id, id,
                                                                                              env_->Now()});
    if (!r.ok()) return core::Status::Wrap("保存域名服务器关联失败：", r.status());
  }
  if (core::Status s = (*tx)->Commit(); !s.ok()) return core::Status::Wrap("提交域名服务器关联失败：", s);
  return core::Status::OK();
}

// Removes the links before the server row, so no link is left pointing at a deleted server, and a
// foreign key on server_id would not block the second DELETE.
core::Status SQLServerRepository::DeleteServer(const core::Context& ctx, const std::string& raw_id) {
  if (!db_) return NoPool();
  const std::string id = core::TrimSpace(raw_id);
  if (id.empty()) return core::Status::Error("服务器 ID 不能为空", core::ErrorKind::kInvalidArgument);
  core::Result<std::unique_ptr<database::Tx>> tx = db_->Begin(ctx);
  if (!tx.ok()) return core::Status::Wrap("开始删除服务器失败：", tx.status());
  if (auto r = (*tx)->Exec(ctx, "DELETE FROM domain_servers WHERE server_id = ?", {id}); !r.ok()) {
    return core::Status::Wrap("删除服务器关联失败：", r.status());
  }
  core::Result<int64_t> r = (*tx)->Exec(ctx, "DELETE FROM servers WHERE id = ?", {id});
  if (!r.ok()) return core::Status::Wrap("删除服务器失败：", r.status());
  // Returns before Commit(), so an unknown id does not commit the link deletion above either.
  if (*r == 0) return database::ErrNoRows();
  if (core::Status s = (*tx)->Commit(); !s.ok()) return core::Status::Wrap("提交服务器删除失败：", s);
  return core::Status::OK();
}

core::Result<bool> SQLServerRepository::IsPrivateKeyRefUsed(const core::Context& ctx, const std::string& raw) {
  if (!db_) return NoPool();
  const std::string ref = core::TrimSpace(raw);
  if (ref.empty()) return core::Status::Error("SSH 私钥引用不能为空", core::ErrorKind::kInvalidArgument);
  // One matching row settles the question, so LIMIT 1 spares counting the rest; the answer is
  // whether the result is non-empty.
  core::Result<database::Rows> rows = db_->Query(ctx, "SELECT 1 FROM servers WHERE private_key_ref = ? LIMIT 1", {ref});
  if (!rows.ok()) return core::Status::Wrap("检查 SSH 私钥引用占用状态失败：", rows.status());
  return !rows->empty();
}

}  // namespace kelpo::repository
