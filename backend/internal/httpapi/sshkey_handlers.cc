// SSH private keys for the deployment servers: list, upload and delete. The
// answers carry the key's metadata and fingerprint only.
#include "backend/internal/httpapi/server_routes.h"

#include "backend/internal/core/text.h"
#include "backend/internal/httpapi/bind.h"
#include "backend/internal/httpapi/request_errors.h"

namespace kelpo::httpapi {
namespace {

// The limit is 2 * 1048576 bytes and covers the whole JSON body, so escapes and the other fields
// count along with the key. A body of exactly 2097152 bytes still passes.
constexpr int64_t kSSHKeyBodyLimit = 2097152;
constexpr char kSSHKeysNotConfigured[] = "SSH 私钥管理接口尚未配置";

// The secret reference of a key identifier, or none when the identifier
// could name another entry of the secret store.
std::optional<std::string> KeyReference(const std::string& id) {
  // The explicit length 5 keeps the NUL in the set of refused characters; without it the view
  // would end before the NUL.
  if (id.empty() || id.find_first_of(std::string_view("/\\\r\n\0", 5)) != std::string::npos) return std::nullopt;
  return sshkey::kReferencePrefix + id;
}

}  // namespace

void ServerHandlers::ListSSHKeys(Request& req, Response& res) const {
  if (d_.ssh_keys == nullptr) {
    return WriteError(d_.logger, req, res, 501, kSSHKeysNotConfigured, core::Status::Error("SSH 私钥管理服务未配置"));
  }
  auto list = d_.ssh_keys->List(req.ctx);
  if (!list.ok()) return WriteError(d_.logger, req, res, 500, "查询 SSH 私钥失败", list.status());
  WriteJSON(res, 200, {{"items", *list}});
}

void ServerHandlers::CreateSSHKey(Request& req, Response& res) const {
  if (d_.ssh_keys == nullptr) {
    return WriteError(d_.logger, req, res, 501, kSSHKeysNotConfigured, core::Status::Error("SSH 私钥管理服务未配置"));
  }
  // This runs before binding because a bind failure is answered with 400, while an oversized body
  // has to get 413.
  if (static_cast<int64_t>(req.body.size()) > kSSHKeyBodyLimit) {
    return WriteError(d_.logger, req, res, 413, "SSH 私钥请求内容过大",
                      core::Status::Error("请求体超过 2 MiB", core::ErrorKind::kInvalidArgument));
  }
  std::string name, private_key, passphrase;
  core::Status bound = BindObject(&req, kSSHKeyBodyLimit, [&](core::StrictObject& o) {
    o.Text("name", &name).Text("private_key", &private_key).Text("passphrase", &passphrase);
  });
  // An empty string counts as missing, and name is reported first when both are empty. The
  // passphrase is not required, so an unencrypted key can be uploaded without one.
  if (bound.ok() && (name.empty() || private_key.empty())) {
    bound = core::Status::Error(name.empty() ? "缺少必填字段：name" : "缺少必填字段：private_key",
                                core::ErrorKind::kInvalidArgument);
  }
  if (!bound.ok()) return WriteError(d_.logger, req, res, 400, "请求参数无效", bound);
  auto meta = d_.ssh_keys->Create(req.ctx, name, private_key, passphrase);
  if (!meta.ok()) return WriteError(d_.logger, req, res, 400, "SSH 私钥无效", meta.status());
  WriteJSON(res, 201, *meta);
}

void ServerHandlers::DeleteSSHKey(Request& req, Response& res) const {
  // Deleting also needs the server repository, since without it nobody could tell whether the key
  // is in use.
  if (d_.ssh_keys == nullptr || d_.servers == nullptr) {
    return WriteError(d_.logger, req, res, 501, kSSHKeysNotConfigured, core::Status::Error("SSH 私钥或服务器管理服务未配置"));
  }
  // Trimming comes before validation, so an identifier made only of spaces becomes empty and
  // KeyReference refuses it.
  const std::string id = core::TrimSpace(req.Param("id"));
  const std::optional<std::string> reference = KeyReference(id);
  if (!reference) {
    return WriteError(d_.logger, req, res, 400, "SSH 私钥 ID 无效",
                      core::Status::Error("SSH 私钥 ID 含有路径字符或为空", core::ErrorKind::kInvalidArgument));
  }
  // The usage check has to come before Delete. If the lookup itself fails, the request ends with
  // 500 and the key is kept, because an unknown state must not count as free.
  auto used = d_.servers->IsPrivateKeyRefUsed(req.ctx, *reference);
  if (!used.ok()) return WriteError(d_.logger, req, res, 500, "检查 SSH 私钥占用状态失败", used.status());
  if (*used) {
    return WriteError(d_.logger, req, res, 409, "SSH 私钥仍被部署服务器使用",
                      core::Status::Error("SSH 私钥引用正在使用", core::ErrorKind::kConflict));
  }
  // The usage check takes the prefixed reference, while Delete takes the bare identifier.
  if (auto s = d_.ssh_keys->Delete(req.ctx, id); !s.ok()) return WriteError(d_.logger, req, res, 404, "SSH 私钥不存在", s);
  res.status = 204;
}

}  // namespace kelpo::httpapi
