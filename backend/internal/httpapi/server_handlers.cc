// Deployment servers: list, read, create, replace and delete, and the
// servers linked to a domain.
#include "backend/internal/core/text.h"
#include "backend/internal/domain/domain.h"
#include "backend/internal/httpapi/bind.h"
#include "backend/internal/httpapi/server.h"
#include "backend/internal/repository/errors.h"

namespace kelpo::httpapi {
namespace {

// Shared by create, update and the domain link replacement, so these three write bodies have one
// ceiling, handed to BindObject.
constexpr int64_t kServerBodyLimit = 65536;
constexpr char kInvalidRequest[] = "请求参数无效";

// The server a request describes, normalised; identifier and times unset.
core::Result<deployment::Server> BindServerRequest(const Request& req) {
  // Starts from the struct's own defaults, and the lambda fills in only keys present in the body.
  // Nothing is merged from a stored record, which is why a PUT that omits a field resets it.
  deployment::Server s;
  const core::Status bound = BindObject(&req, kServerBodyLimit, [&s](core::StrictObject& o) {
    o.Text("name", &s.name)
        .Text("address", &s.address)
        .Int("port", &s.port)
        .Text("username", &s.username)
        .Text("private_key_ref", &s.private_key_ref)
        .Text("host_key_fingerprint", &s.host_key_fingerprint)
        .Text("certificate_path", &s.certificate_path)
        .Text("private_key_path", &s.private_key_path)
        .Text("certificate_chain_path", &s.certificate_chain_path)
        .Text("web_server", &s.web_server)
        .TextList("validation_command", &s.validation_command)
        .TextList("reload_command", &s.reload_command);
  });
  // Leaves before the required check, since after a failed bind the fields may be only partly
  // filled.
  if (!bound.ok()) return bound;
  // Pairs each JSON key with a reference into s, so the loop reads the bound values without
  // copying them and can name the key in the error.
  const struct {
    const char* key;
    const std::string& value;
  } required[] = {{"name", s.name},
                  {"address", s.address},
                  {"username", s.username},
                  {"private_key_ref", s.private_key_ref},
                  {"host_key_fingerprint", s.host_key_fingerprint},
                  {"web_server", s.web_server}};
  // An absent key and an explicit "" look the same here. The first empty field in table order is
  // the one reported: a body lacking both address and web_server names address.
  for (const auto& r : required) {
    if (r.value.empty()) {
      return core::Status::Error(std::string("缺少必填字段：") + r.key, core::ErrorKind::kInvalidArgument);
    }
  }
  // Runs last, on a record known to have its required fields. It does not replace the repository's
  // own validation: an address such as "bad host;rm" gets past it and is refused on the write.
  return s.Normalize();
}

// Status of a failed repository write: a validation failure is the client's.
int ServerWriteStatus(const core::Status& err) {
  // Kinds are tested in this order and anything unrecognised falls through to 500, so a new
  // repository error kind counts as a server fault until it is added here.
  if (repository::IsConflict(err)) return 409;
  if (repository::IsNotFound(err)) return 404;
  if (err.Has(core::ErrorKind::kInvalidArgument)) return 400;
  return 500;
}

}  // namespace

void Server::ServersNotConfigured(const Request& req, Response& res) const {
  WriteError(req, res, 501, "服务器管理接口尚未配置", core::Status::Error("服务器仓储未配置"));
}

// On false the response has already been written, so the caller must return at once without
// touching it. A missing key service takes the same 400 path as a bad reference, and differs only
// in the status passed to WriteError.
bool Server::CheckServerKey(const Request& req, Response& res, const deployment::Server& server) const {
  const core::Status checked = ssh_keys_ == nullptr
                                   ? core::Status::Error("SSH 私钥管理服务未配置")
                                   : ssh_keys_->ValidateReference(req.ctx, server.private_key_ref).status();
  if (checked.ok()) return true;
  WriteError(req, res, 400, "SSH 私钥引用无效", checked);
  return false;
}

void Server::ListServers(Request& req, Response& res) {
  if (servers_ == nullptr) return ServersNotConfigured(req, res);
  auto list = servers_->ListServers(req.ctx);
  if (!list.ok()) return WriteError(req, res, 500, "查询服务器失败", list.status());
  WriteJSON(res, 200, {{"items", *list}});
}

void Server::GetServer(Request& req, Response& res) {
  if (servers_ == nullptr) return ServersNotConfigured(req, res);
  // The path parameter is trimmed before the lookup, as in the update, delete and domain handlers,
  // so padding around an ID does not matter.
  auto s = servers_->GetServerByID(req.ctx, core::TrimSpace(req.Param("id")));
  if (!s.ok()) {
    if (repository::IsNotFound(s.status())) return WriteError(req, res, 404, "服务器不存在", s.status());
    return WriteError(req, res, 500, "读取服务器失败", s.status());
  }
  WriteJSON(res, 200, *s);
}

void Server::CreateServer(Request& req, Response& res) {
  if (servers_ == nullptr) return ServersNotConfigured(req, res);
  auto s = BindServerRequest(req);
  if (!s.ok()) return WriteError(req, res, 400, kInvalidRequest, s.status());
  // Identifier and times come from the server; BindServerRequest does not bind them, so a client
  // cannot choose them.
  s->id = domain::NewID(env_);
  s->created_at = env_->Now();
  // Copied rather than read from the clock again, so a new record has equal times.
  s->updated_at = s->created_at;
  // Must precede the write, or a server with an unusable key reference would be stored before the
  // 400 goes out.
  if (!CheckServerKey(req, res, *s)) return;
  if (auto stored = servers_->CreateServer(req.ctx, *s); !stored.ok()) {
    return WriteError(req, res, ServerWriteStatus(stored), "保存服务器失败", stored);
  }
  WriteJSON(res, 201, *s);
}

void Server::UpdateServer(Request& req, Response& res) {
  if (servers_ == nullptr) return ServersNotConfigured(req, res);
  auto s = BindServerRequest(req);
  if (!s.ok()) return WriteError(req, res, 400, kInvalidRequest, s.status());
  s->id = core::TrimSpace(req.Param("id"));
  // The stored record is read first for two reasons: an unknown ID gets its own 404, and
  // created_at must be carried over because the bound record has none.
  auto stored = servers_->GetServerByID(req.ctx, s->id);
  if (!stored.ok()) {
    if (repository::IsNotFound(stored.status())) return WriteError(req, res, 404, "服务器不存在", stored.status());
    return WriteError(req, res, 500, "读取服务器失败", stored.status());
  }
  s->created_at = stored->created_at;
  s->updated_at = env_->Now();
  if (!CheckServerKey(req, res, *s)) return;
  // The server may vanish between the read above and this write; a not-found status then still
  // becomes 404 through ServerWriteStatus, with the update message.
  if (auto updated = servers_->UpdateServer(req.ctx, *s); !updated.ok()) {
    return WriteError(req, res, ServerWriteStatus(updated), "更新服务器失败", updated);
  }
  WriteJSON(res, 200, *s);
}

void Server::DeleteServer(Request& req, Response& res) {
  if (servers_ == nullptr) return ServersNotConfigured(req, res);
  if (auto s = servers_->DeleteServer(req.ctx, core::TrimSpace(req.Param("id"))); !s.ok()) {
    if (repository::IsNotFound(s)) return WriteError(req, res, 404, "服务器不存在", s);
    return WriteError(req, res, 500, "删除服务器失败", s);
  }
  res.status = 204;
}

void Server::ListDomainServers(Request& req, Response& res) {
  // The domain repository is checked before the server one, so when both are absent the answer is
  // the domain message.
  if (repository_ == nullptr) return DomainsNotConfigured(req, res);
  if (servers_ == nullptr) return ServersNotConfigured(req, res);
  const std::string id = core::TrimSpace(req.Param("id"));
  // As with CheckServerKey, false means the answer is already written.
  if (!DomainExists(req, res, id)) return;
  auto list = servers_->ListServersByDomainID(req.ctx, id);
  if (!list.ok()) return WriteError(req, res, 500, "查询域名部署服务器失败", list.status());
  WriteJSON(res, 200, {{"items", *list}});
}

void Server::ReplaceDomainServers(Request& req, Response& res) {
  if (repository_ == nullptr) return DomainsNotConfigured(req, res);
  if (servers_ == nullptr) return ServersNotConfigured(req, res);
  const std::string id = core::TrimSpace(req.Param("id"));
  // Comes before the body is bound, so an unknown domain gives 404 whatever the body holds.
  if (!DomainExists(req, res, id)) return;
  std::vector<std::string> server_ids;
  const core::Status bound = BindObject(
      &req, kServerBodyLimit, [&server_ids](core::StrictObject& o) { o.TextList("server_ids", &server_ids); });
  if (!bound.ok()) return WriteError(req, res, 400, kInvalidRequest, bound);
  // The given list becomes the whole set of links: IDs left out are unlinked, and an empty list
  // unlinks every server.
  if (auto s = servers_->ReplaceDomainServers(req.ctx, id, server_ids); !s.ok()) {
    return WriteError(req, res, ServerWriteStatus(s), "保存域名部署服务器失败", s);
  }
  // The request carried only IDs, so the full records are read back for the answer, in the
  // repository's order rather than the request's.
  auto list = servers_->ListServersByDomainID(req.ctx, id);
  if (!list.ok()) return WriteError(req, res, 500, "读取域名部署服务器失败", list.status());
  WriteJSON(res, 200, {{"items", *list}});
}

}  // namespace kelpo::httpapi
