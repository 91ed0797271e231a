/*
 * Answers the health and readiness probes, the status request and whatever no other route took.
 * Registration puts one shared handler object behind these routes. Readiness and status each copy
 * the live configuration once at the start, so a configuration saved meanwhile cannot mix into
 * their answer. The frontend fallback looks for a file on disk first and then falls back to
 * index.html for the interface's own routes.
 */
#include "backend/internal/httpapi/core_routes.h"

#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "backend/internal/core/paths.h"
#include "backend/internal/core/text.h"
#include "backend/internal/httpapi/core_paths.h"
#include "backend/internal/httpapi/proxy_warning.h"
#include "backend/internal/httpapi/static_files.h"

namespace kelpo::httpapi {
namespace {

// A regular file that is not itself a symbolic link.
bool IsPlainFile(const std::string& raw) {
  // lstat looks at the entry itself, so a link to a valid key file gives false, where stat would
  // follow it. A missing path gives false as well.
  const std::string path = core::CleanPath(core::TrimSpace(raw));
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void NotReady(Response& res, const char* reason) {
  WriteJSON(res, 503, {{"status", "not_ready"}, {"service", "kelpo"}, {"reason", reason}});
}

}  // namespace

void RegisterCoreRoutes(Router& router, CoreRoutes deps) {
  auto h = std::make_shared<const CoreHandlers>(std::move(deps));
  router.Handle("GET", "/healthz", [h](Request& q, Response& s) { h->Health(q, s); });
  router.Handle("GET", "/readyz", [h](Request& q, Response& s) { h->Ready(q, s); });
  router.Handle("GET", "/metrics", [h](Request& q, Response& s) { h->Metrics(q, s); });
  router.Handle("GET", "/api/v1/status", [h](Request& q, Response& s) { h->Status(q, s); });
  router.NoRoute([h](Request& q, Response& s) { h->Frontend(q, s); });
}

void CoreHandlers::Health(Request&, Response& res) const {
  WriteJSON(res, 200, {{"status", "ok"}, {"service", "kelpo"}});
}

// The first failing check names the reason, so a server without setup reports setup_incomplete
// even when its database is down too.
void CoreHandlers::Ready(Request& req, Response& res) const {
  const config::Config cfg = d_.config->Current();
  if (!cfg.setup_ready) return NotReady(res, "setup_incomplete");
  if (core::IsBlank(cfg.dns.credential_ref)) return NotReady(res, "dns_credential_missing");
  secretstore::Getter* const reader = d_.secrets;
  if (reader == nullptr) return NotReady(res, "secret_store_unavailable");
  // The three seconds cover all credential reads and the database check together. Every return
  // from here on calls cancel first.
  auto [ctx, cancel] = core::Context::WithTimeout(req.ctx, std::chrono::seconds(3));
  std::set<std::string> refs;
  for (const auto* ref : {&cfg.dns.credential_ref, &cfg.notification.http_credential_ref,
                          &cfg.notification.smtp_credential_ref}) {
    std::string trimmed = core::TrimSpace(*ref);
    // The set makes a credential shared by several settings be read once; blank references are
    // skipped rather than reported.
    if (!trimmed.empty()) refs.insert(trimmed);
  }
  for (const auto& ref : refs) {
    if (!reader->Get(ctx, ref).ok()) {
      cancel();
      return NotReady(res, "credential_unavailable");
    }
  }
  if (!IsPlainFile(cfg.server.tls_cert) || !IsPlainFile(cfg.server.tls_key)) {
    cancel();
    return NotReady(res, "tls_material_unavailable");
  }
  const bool db_ok = !d_.readiness || d_.readiness(ctx).ok();
  cancel();
  if (!db_ok) return NotReady(res, "database_unavailable");
  WriteJSON(res, 200, {{"status", "ready"}, {"service", "kelpo"}});
}

void CoreHandlers::Status(Request& req, Response& res) const {
  const config::Config cfg = d_.config->Current();
  nlohmann::json body = {{"service", "kelpo"},
                         {"version", "0.1.0"},
                         {"config_version", cfg.version},
                         {"setup_ready", cfg.setup_ready}};
  // Callers without a session, or a server without the probe, get just the four fields above.
  if (d_.has_session && d_.has_session(req)) {
    body["https_mode"] = cfg.server.https_mode;
    body["database_driver"] = cfg.database.driver;
    body["reset_url"] = cfg.ResetURL();
    if (std::optional<std::string> warning = ProxyExposureWarning(cfg)) body["warnings"] = {*warning};
  }
  WriteJSON(res, 200, body);
}

void CoreHandlers::Frontend(Request& req, Response& res) const {
  namespace fs = std::filesystem;
  if (req.method != "GET" && req.method != "HEAD") return WriteNotFound(res);
  if (!d_.config->WebEnabled() || core::IsBlank(d_.frontend_dir)) return WriteNotFound(res);
  std::string path = req.path;
  if (core::StartsWith(path, "/")) path.erase(0, 1);
  // IsBackendPath compares byte for byte, so the path must be cleaned before it is asked.
  path = core::CleanPath("/" + path);
  if (path == ".") path = "/";
  if (IsBackendPath(path)) return WriteNotFound(res);
  std::error_code ec;
  const fs::path root = fs::absolute(d_.frontend_dir, ec);
  if (ec) return WriteNotFound(res);
  // substr(1) drops the leading slash: joining an absolute path would replace root instead of
  // extending it.
  const fs::path candidate = root / path.substr(1);
  const fs::path rel = candidate.lexically_relative(root);
  const std::string rel_text = rel.string();
  if (rel.empty() || rel_text == ".." || core::StartsWith(rel_text, "../")) return WriteNotFound(res);
  auto serve = [&](const fs::path& file) {
    // The cache rule follows the file actually sent, so an interface route answered with
    // index.html gets the rule for index.html.
    SetHeader(res.headers, "Cache-Control", std::string(InterfaceCacheControl(file.filename().string())));
    ServeFile(req, res, file.string());
  };
  if (fs::is_regular_file(candidate, ec)) return serve(candidate);
  // A path that is neither a file nor an interface route stays a 404, so a missing asset is not
  // answered with HTML.
  if (!IsInterfaceRoute(path)) return WriteNotFound(res);
  const fs::path index = root / "index.html";
  if (fs::is_regular_file(index, ec)) return serve(index);
  WriteNotFound(res);
}

}  // namespace kelpo::httpapi
