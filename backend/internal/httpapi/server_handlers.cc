/*
 * Serves the administrator endpoints for deployment servers and for the links between domains and
 * servers. Requests that write a server are bound and normalised, have their SSH key reference
 * checked, and only then reach the repository. Each handler first answers 501 if a repository it
 * needs is absent, and returns as soon as an error has been written. Clients get a fixed sentence
 * while the underlying status is handed to WriteError. The handlers are const and share one set of
 * dependencies.
 */
#include "backend/internal/httpapi/server_routes.h"

#include "backend/internal/core/text.h"
#include "backend/internal/domain/domain.h"
#include "backend/internal/httpapi/bind.h"
#include "backend/internal/httpapi/domain_lookup.h"
#include "backend/internal/httpapi/request_errors.h"
#include "backend/internal/repository/errors.h"

namespace kelpo::httpapi {
namespace {

// Applies to server bodies and link lists alike; a body of 65537 bytes is refused with 400.
constexpr int64_t kServerBodyLimit = 65536;
// One sentence for every binding failure, whatever its cause.
constexpr char kInvalidRequest[] = "请求参数无效";

// The server a request describes, normalised; identifier and times unset.
core::Result<deployment::Server> BindServerRequest(const Request& req) {
  deployment::Server s;
  // The callback writes straight into s. If binding fails partway, s may be partly filled, but it
  // is dropped because only the error is returned.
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
  if (!bound.ok()) return bound;
  // The entries refer to the fields of s, so no strings are copied. Their order decides which
  // missing field is reported when several are.
  const struct {
    const char* key;
    const std::string& value;
  } required[] = {{"name", s.name},
                  {"address", s.address},
                  {"username", s.username},
                  {"private_key_ref", s.private_key_ref},
                  {"host_key_fingerprint", s.host_key_fingerprint},
                  {"web_server", s.web_server}};
  for (const auto& r : required) {
    // A missing key and an explicit empty string are treated alike.
    if (r.value.empty()) {
      return core::Status::Error(std::string("缺少必填字段：") + r.key, core::ErrorKind::kInvalidArgument);
    }
  }
  // Normalising does not replace the repository's own validation: an address such as "bad host;rm"
  // gets past this point and is refused on saving.
  return s.Normalize();
}

// Status of a failed repository write: a validation failure is the client's.
int ServerWriteStatus(const core::Status& err) {
  if (repository::IsConflict(err)) return 409;
  if (repository::IsNotFound(err)) return 404;
  if (err.Has(core::ErrorKind::kInvalidArgument)) return 400;
  return 500;
}

}  // namespace

void RegisterServerRoutes(RouteGroup& admin, ServerRoutes deps) {
  // Each route's lambda holds a share of this object, so it lives as long as any of the routes
  // does.
  auto h = std::make_shared<const ServerHandlers>(std::move(deps));
  admin.Handle("GET", "/domains/:id/servers", [h](Request& q, Response& s) { h->ListDomainServers(q, s); });
  admin.Handle("PUT", "/domains/:id/servers", [h](Request& q, Response& s) { h->ReplaceDomainServers(q, s); });
  admin.Handle("GET", "/servers", [h](Request& q, Response& s) { h->ListServers(q, s); });
  admin.Handle("POST", "/servers", [h](Request& q, Response& s) { h->CreateServer(q, s); });
  admin.Handle("GET", "/servers/:id", [h](Request& q, Response& s) { h->GetServer(q, s); });
  admin.Handle("PUT", "/servers/:id", [h](Request& q, Response& s) { h->UpdateServer(q, s); });
  admin.Handle("DELETE", "/servers/:id", [h](Request& q, Response& s) { h->DeleteServer(q, s); });
  admin.Handle("GET", "/ssh-keys", [h](Request& q, Response& s) { h->ListSSHKeys(q, s); });
  admin.Handle("POST", "/ssh-keys", [h](Request& q, Response& s) { h->CreateSSHKey(q, s); });
  admin.Handle("DELETE", "/ssh-keys/:id", [h](Request& q, Response& s) { h->DeleteSSHKey(q, s); });
}

void ServerHandlers::ServersNotConfigured(const Request& req, Response& res) const {
  WriteError(d_.logger, req, res, 501, "服务器管理接口尚未配置", core::Status::Error("服务器仓储未配置"));
}

// Returns true when the caller may go on. On false the 400 has already been written, so the caller
// must return without touching the response.
bool ServerHandlers::CheckServerKey(const Request& req, Response& res, const deployment::Server& server) const {
  // A missing key service is handled as a failed check, so no server can be created or updated
  // without one.
  const core::Status checked = d_.ssh_keys == nullptr
                                   ? core::Status::Error("SSH 私钥管理服务未配置")
                                   : d_.ssh_keys->ValidateReference(req.ctx, server.private_key_ref).status();
  if (checked.ok()) return true;
  WriteError(d_.logger, req, res, 400, "SSH 私钥引用无效", checked);
  return false;
}

void ServerHandlers::ListServers(Request& req, Response& res) const {
  if (d_.servers == nullptr) return ServersNotConfigured(req, res);
  auto list = d_.servers->ListServers(req.ctx);
  if (!list.ok()) return WriteError(d_.logger, req, res, 500, "查询服务器失败", list.status());
  WriteJSON(res, 200, {{"items", *list}});
}

void ServerHandlers::GetServer(Request& req, Response& res) const {
  if (d_.servers == nullptr) return ServersNotConfigured(req, res);
  // The path parameter is trimmed here and in the other handlers, so lookups agree on the same ID.
  auto s = d_.servers->GetServerByID(req.ctx, core::TrimSpace(req.Param("id")));
  if (!s.ok()) {
    // Only a missing record is a 404; any other read failure is a 500.
    if (repository::IsNotFound(s.status())) return WriteError(d_.logger, req, res, 404, "服务器不存在", s.status());
    return WriteError(d_.logger, req, res, 500, "读取服务器失败", s.status());
  }
  WriteJSON(res, 200, *s);
}

void ServerHandlers::CreateServer(Request& req, Response& res) const {
  if (d_.servers == nullptr) return ServersNotConfigured(req, res);
  auto s = BindServerRequest(req);
  if (!s.ok()) return WriteError(d_.logger, req, res, 400, kInvalidRequest, s.status());
  // The ID and both times are set here, as the request has no fields for them.
  s->id = domain::NewID(d_.env);
  s->created_at = d_.env->Now();
  s->updated_at = s->created_at;
  // Checked before the write, so a server with a bad key reference is never stored.
  if (!CheckServerKey(req, res, *s)) return;
  if (auto stored = d_.servers->CreateServer(req.ctx, *s); !stored.ok()) {
    return WriteError(d_.logger, req, res, ServerWriteStatus(stored), "保存服务器失败", stored);
  }
  // Answers with the record in memory, without reading it back.
  WriteJSON(res, 201, *s);
}

// Replaces the whole record: s is built from the request alone, and only the creation time is
// carried over from the stored server. A field left out therefore returns to its default.
void ServerHandlers::UpdateServer(Request& req, Response& res) const {
  if (d_.servers == nullptr) return ServersNotConfigured(req, res);
  auto s = BindServerRequest(req);
  if (!s.ok()) return WriteError(d_.logger, req, res, 400, kInvalidRequest, s.status());
  // The ID comes from the path, never from the body.
  s->id = core::TrimSpace(req.Param("id"));
  // Read first for two reasons: an unknown server gets its 404 before the key is checked, and the
  // creation time is needed below.
  auto stored = d_.servers->GetServerByID(req.ctx, s->id);
  if (!stored.ok()) {
    if (repository::IsNotFound(stored.status())) return WriteError(d_.logger, req, res, 404, "服务器不存在", stored.status());
    return WriteError(d_.logger, req, res, 500, "读取服务器失败", stored.status());
  }
  s->created_at = stored->created_at;
  s->updated_at = d_.env->Now();
  if (!CheckServerKey(req, res, *s)) return;
  // The record can vanish between the read and this write; ServerWriteStatus then still gives 404.
  if (auto updated = d_.servers->UpdateServer(req.ctx, *s); !updated.ok()) {
    return WriteError(d_.logger, req, res, ServerWriteStatus(updated), "更新服务器失败", updated);
  }
  WriteJSON(res, 200, *s);
}

void ServerHandlers::DeleteServer(Request& req, Response& res) const {
  if (d_.servers == nullptr) return ServersNotConfigured(req, res);
  if (auto s = d_.servers->DeleteServer(req.ctx, core::TrimSpace(req.Param("id"))); !s.ok()) {
    if (repository::IsNotFound(s)) return WriteError(d_.logger, req, res, 404, "服务器不存在", s);
    return WriteError(d_.logger, req, res, 500, "删除服务器失败", s);
  }
  // Success has no body, only the status.
  res.status = 204;
}

void ServerHandlers::ListDomainServers(Request& req, Response& res) const {
  // Domains are checked before servers, so when both repositories are absent the answer is the one
  // about domains.
  if (d_.domains == nullptr) return DomainsNotConfigured(d_.logger, req, res);
  if (d_.servers == nullptr) return ServersNotConfigured(req, res);
  const std::string id = core::TrimSpace(req.Param("id"));
  // DomainExists writes the error answer itself when it returns false.
  if (!DomainExists(*d_.domains, d_.logger, req, res, id)) return;
  auto list = d_.servers->ListServersByDomainID(req.ctx, id);
  if (!list.ok()) return WriteError(d_.logger, req, res, 500, "查询域名部署服务器失败", list.status());
  WriteJSON(res, 200, {{"items", *list}});
}

void ServerHandlers::ReplaceDomainServers(Request& req, Response& res) const {
  if (d_.domains == nullptr) return DomainsNotConfigured(d_.logger, req, res);
  if (d_.servers == nullptr) return ServersNotConfigured(req, res);
  const std::string id = core::TrimSpace(req.Param("id"));
  if (!DomainExists(*d_.domains, d_.logger, req, res, id)) return;
  std::vector<std::string> server_ids;
  const core::Status bound = BindObject(
      &req, kServerBodyLimit, [&server_ids](core::StrictObject& o) { o.TextList("server_ids", &server_ids); });
  if (!bound.ok()) return WriteError(d_.logger, req, res, 400, kInvalidRequest, bound);
  // The list replaces all links of the domain, and an empty one removes them. An unknown server ID
  // in it answers 400, not 404, because the fault lies in the body and not in the path.
  if (auto s = d_.servers->ReplaceDomainServers(req.ctx, id, server_ids); !s.ok()) {
    return WriteError(d_.logger, req, res, ServerWriteStatus(s), "保存域名部署服务器失败", s);
  }
  // The request held only IDs, so the full records are read back. They come in the repository's
  // order: sending web-b, web-a returns web-a first.
  auto list = d_.servers->ListServersByDomainID(req.ctx, id);
  if (!list.ok()) return WriteError(d_.logger, req, res, 500, "读取域名部署服务器失败", list.status());
  WriteJSON(res, 200, {{"items", *list}});
}

}  // namespace kelpo::httpapi
