/*
 * Normalises and validates server records and turns their path templates into absolute remote
 * paths. Validate works on the copy made by Normalize and tries ResolveServerPaths with a sample
 * domain, so a bad template shows up before a real domain is known. ResolveServerPaths reduces the
 * domain to one directory name, expands the three templates and compares the results. Nothing here
 * contacts a server.
 */
#include "backend/internal/deployment/server.h"


#include <algorithm>
#include <regex>

#include "backend/internal/core/hostport.h"
#include "backend/internal/core/paths.h"
#include "backend/internal/core/text.h"
#include "backend/internal/core/timefmt.h"

namespace kelpo::deployment {
namespace {

// Used to check that templates resolve before a server is saved.
constexpr char kSampleDomain[] = "example.com";

// Marks rule violations as kInvalidArgument, which lets callers tell bad input from other errors.
core::Status Invalid(std::string message) {
  return core::Status::Error(std::move(message), core::ErrorKind::kInvalidArgument);
}

// The explicit length 3 is needed because a view built from the bare literal would end at its
// leading NUL.
bool HasLineBreakOrNul(std::string_view s) { return s.find_first_of(std::string_view("\0\r\n", 3)) != s.npos; }

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains `from` is not
  // expanded again. `from` must not be empty, or the loop would never end.
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

core::Status ValidateCommand(const std::vector<std::string>& command, const std::string& label) {
  if (command.empty() || command.front().empty()) return Invalid(label + "命令不能为空");
  for (const std::string& arg : command) {
    // Validate passes trimmed arguments, so one made only of spaces arrives here empty and is
    // refused.
    if (arg.empty() || HasLineBreakOrNul(arg)) return Invalid(label + "命令参数无效");
  }
  return core::Status::OK();
}

core::Result<std::string> DomainDirectory(std::string_view domain_name) {
  std::string dir = core::ToLower(core::TrimSpace(domain_name));
  // Only one leading "*." is dropped: " *.Example.COM " becomes "example.com". A wildcard and its
  // base domain therefore share a directory name, and in the default templates the certificate
  // type keeps them apart.
  if (core::StartsWith(dir, "*.")) dir = dir.substr(2);
  // The name must stay a single path component; a separator or ".." would move the files to
  // another directory. The length 5 keeps the characters after the NUL in the set.
  if (dir.empty() || dir == "." || dir == ".." || dir.find_first_of(std::string_view("/\\\0\r\n", 5)) != dir.npos) {
    return Invalid("域名无法用于远程路径：" + dir);
  }
  return dir;
}

core::Result<std::string> ResolveTemplate(const std::string& tmpl, const std::string& domain_dir,
                                          const std::string& type, const std::string& label) {
  std::string path = core::TrimSpace(tmpl);
  for (std::string_view p : {"{域名}", "{domain}"}) path = ReplaceAll(path, p, domain_dir);
  for (std::string_view p : {"{证书类型}", "{certificate_type}"}) path = ReplaceAll(path, p, type);
  // Runs after the known names are replaced, so whatever still stands in braces is unknown, such
  // as "{host}".
  static const std::regex kPlaceholder(R"(\{[^{}]+\})");
  if (std::smatch m; std::regex_search(path, m, kPlaceholder)) {
    return Invalid(label + "包含不支持的占位符：" + m.str());
  }
  path = RemotePath(path);
  // RemotePath gives "" for NUL, CR or LF and "." for an empty path.
  if (path.empty() || path == ".") return Invalid(label + "无效");
  // Checked on the cleaned form, where "\" is already "/": "\etc\ssl\a.key" passes, while
  // "C:\ssl\key.pem" becomes "C:/ssl/key.pem" and is refused.
  if (path.front() != '/') return Invalid(label + "必须是绝对路径");
  return path;
}

}  // namespace

std::vector<std::string> DefaultValidationCommand(std::string_view web_server) {
  const std::string kind = core::ToLower(core::TrimSpace(web_server));
  if (kind == "nginx") return {"nginx", "-t"};
  if (kind == "apache") return {"apachectl", "configtest"};
  if (kind == "caddy") return {"caddy", "validate", "--config", "/etc/caddy/Caddyfile"};
  // Other kinds, "custom" included, get no default, so Validate refuses them unless the record
  // brings its own command.
  return {};
}

std::vector<std::string> DefaultReloadCommand(std::string_view web_server) {
  const std::string kind = core::ToLower(core::TrimSpace(web_server));
  if (kind == "nginx") return {"nginx", "-s", "reload"};
  if (kind == "apache") return {"apachectl", "-k", "graceful"};
  if (kind == "caddy") return {"caddy", "reload"};
  return {};
}

Server Server::Normalize() const {
  Server s = *this;
  for (std::string* f : {&s.id, &s.name, &s.address, &s.username, &s.private_key_ref, &s.host_key_fingerprint,
                         &s.certificate_path, &s.private_key_path, &s.certificate_chain_path}) {
    *f = core::TrimSpace(*f);
  }
  // Comes after trimming, so a path of only spaces also gets its default template.
  if (s.certificate_path.empty()) s.certificate_path = kDefaultCertificatePath;
  if (s.certificate_chain_path.empty()) s.certificate_chain_path = kDefaultCertificateChainPath;
  if (s.private_key_path.empty()) s.private_key_path = kDefaultPrivateKeyPath;
  s.web_server = core::ToLower(core::TrimSpace(s.web_server));
  // Only 0 means unset; -1 stays as it is for Validate to refuse.
  if (s.port == 0) s.port = 22;
  // Defaults replace an empty list only. A list holding just " " is kept, trimmed to an empty
  // argument below and then refused by Validate.
  if (s.reload_command.empty()) s.reload_command = DefaultReloadCommand(s.web_server);
  if (s.validation_command.empty()) s.validation_command = DefaultValidationCommand(s.web_server);
  for (auto* cmd : {&s.reload_command, &s.validation_command}) {
    for (std::string& arg : *cmd) arg = core::TrimSpace(arg);
  }
  return s;
}

core::Status Server::Validate() const {
  const Server s = Normalize();
  if (s.id.empty()) return Invalid("服务器 ID 不能为空");
  if (s.name.empty()) return Invalid("服务器名称不能为空");
  // IP literals skip the character check; other addresses must hold no space, slash or backslash.
  if (s.address.empty() || (!core::IsIPLiteral(s.address) && s.address.find_first_of(" /\\") != std::string::npos)) {
    return Invalid("服务器地址无效");
  }
  if (s.port < 1 || s.port > 65535) return Invalid("SSH 端口无效");
  if (s.username.empty()) return Invalid("SSH 用户不能为空");
  if (s.private_key_ref.empty()) return Invalid("SSH 私钥引用不能为空");
  if (s.host_key_fingerprint.empty()) return Invalid("SSH 主机指纹不能为空");
  if (s.certificate_path.empty() || s.private_key_path.empty() || s.certificate_chain_path.empty()) {
    return Invalid("远程证书路径不能为空");
  }
  // Resolved on a separate copy, as only the status matters here. This catches unknown
  // placeholders, relative paths and templates that end up equal.
  Server sample = s;
  KELPO_RETURN_IF_ERROR(ResolveServerPaths(kSampleDomain, "single", &sample));
  if (s.web_server != "nginx" && s.web_server != "caddy" && s.web_server != "apache" && s.web_server != "custom") {
    return Invalid("网站服务类型无效：" + s.web_server);
  }
  KELPO_RETURN_IF_ERROR(ValidateCommand(s.validation_command, "配置校验"));
  return ValidateCommand(s.reload_command, "reload");
}

core::Status ResolveServerPaths(std::string_view domain_name, std::string_view certificate_type, Server* server) {
  // All work is done on this copy, which is assigned back only at the end. On success the caller's
  // record is therefore normalised as well, for example port 0 becomes 22.
  Server s = server->Normalize();
  core::Result<std::string> dir = DomainDirectory(domain_name);
  if (!dir.ok()) return dir.status();
  const std::string type = core::ToLower(core::TrimSpace(certificate_type));
  // The type becomes part of the path, so only these three words are accepted.
  if (type != "san" && type != "single" && type != "wildcard") {
    return Invalid("证书类型无法用于远程路径：" + type);
  }
  core::Result<std::string> cert = ResolveTemplate(s.certificate_path, *dir, type, "远程证书路径");
  if (!cert.ok()) return cert.status();
  core::Result<std::string> chain = ResolveTemplate(s.certificate_chain_path, *dir, type, "远程完整证书链路径");
  if (!chain.ok()) return chain.status();
  core::Result<std::string> key = ResolveTemplate(s.private_key_path, *dir, type, "远程私钥路径");
  if (!key.ok()) return key.status();
  for (const std::string* p : {&*cert, &*chain, &*key}) {
    if (!core::StartsWith(*p, "/")) return Invalid("远程证书路径必须是绝对路径");
  }
  // Compared after expansion because differently written templates can meet: a chain path
  // "/ssl/{domain}/{certificate_type}/cert.pem" equals the default certificate path. Two files on
  // one path would overwrite each other.
  if (*cert == *chain || *cert == *key || *chain == *key) {
    return Invalid("远程证书、完整证书链和私钥不能使用相同路径");
  }
  s.certificate_path = *cert;
  s.certificate_chain_path = *chain;
  s.private_key_path = *key;
  *server = std::move(s);
  return core::Status::OK();
}

std::string RemotePath(std::string_view value) {
  std::string path = core::TrimSpace(value);
  if (HasLineBreakOrNul(path)) return "";
  // Must precede CleanPath, so that backslashes count as separators when "." and ".." are
  // resolved.
  std::replace(path.begin(), path.end(), '\\', '/');
  return core::CleanPath(path);
}

void to_json(nlohmann::json& j, const Server& s) {
  // Writes the record as it stands, without normalising: an unset port appears as 0.
  j = nlohmann::json{{"id", s.id},
                     {"name", s.name},
                     {"address", s.address},
                     {"port", s.port},
                     {"username", s.username},
                     {"private_key_ref", s.private_key_ref},
                     {"host_key_fingerprint", s.host_key_fingerprint},
                     {"certificate_path", s.certificate_path},
                     {"private_key_path", s.private_key_path},
                     {"certificate_chain_path", s.certificate_chain_path},
                     {"web_server", s.web_server}};
  if (!s.validation_command.empty()) j["validation_command"] = s.validation_command;
  if (!s.reload_command.empty()) j["reload_command"] = s.reload_command;
  j["created_at"] = core::FormatRFC3339Nano(s.created_at);
  j["updated_at"] = core::FormatRFC3339Nano(s.updated_at);
}

}  // namespace kelpo::deployment
