#include "desktop/request_routing.h"

#include "backend/internal/core/text.h"
#include "backend/internal/httpapi/core_paths.h"
#include "backend/internal/httpapi/static_files.h"

namespace kelpo::desktop {
namespace {

bool ServeAsset(const AssetSet& assets, const httpapi::Request& req, httpapi::Response& res, std::string path) {
  if (path == "/") path = "/index.html";
  const std::string_view* data = assets.Find(path);
  if (data == nullptr) return false;
  res.status = 200;
  httpapi::SetHeader(res.headers, "Content-Type", httpapi::ContentTypeFor(path));
  httpapi::SetHeader(res.headers, "Content-Length", std::to_string(data->size()));
  httpapi::SetHeader(res.headers, "Cache-Control",
                     path == "/index.html" ? "no-cache" : "public, max-age=31536000, immutable");
  if (req.method == "HEAD") {
    res.omit_body = true;
  } else {
    res.body = std::string(*data);
  }
  return true;
}

bool IsGetOrHead(const std::string& m) { return m == "GET" || m == "HEAD"; }

// An embedded file, or index.html for a GET of an interface route: a path
// that is not the backend's and whose last element has no extension (so a
// reload or a deep link shows the interface's own screen).
bool ServeInterface(const AssetSet& assets, const httpapi::Request& req, httpapi::Response& res) {
  if (!IsGetOrHead(req.method)) return false;
  if (ServeAsset(assets, req, res, req.path)) return true;
  // "/healthz/" must reach the router's redirect, not the interface.
  std::string_view trimmed = req.path;
  if (trimmed.size() > 1 && trimmed.ends_with('/')) trimmed.remove_suffix(1);
  const bool backend_path = httpapi::IsBackendPath(req.path) || httpapi::IsBackendPath(trimmed);
  const std::string last = req.path.substr(req.path.rfind('/') + 1);
  return req.method == "GET" && !backend_path && last.find('.') == std::string::npos &&
         ServeAsset(assets, req, res, "/index.html");
}

}  // namespace

httpapi::Handler DesktopHandler(httpapi::Handler core) {
  return [core = std::move(core)](httpapi::Request& req, httpapi::Response& res) {
    std::string_view raw_path = req.target;
    raw_path = raw_path.substr(0, raw_path.find('?'));
    if (req.method == "GET" && !httpapi::IsCorePath(raw_path)) return httpapi::WriteNotFound(res);
    core(req, res);
  };
}

httpapi::Handler AssetServer(const AssetSet& assets, httpapi::Handler next) {
  return [&assets, next = std::move(next)](httpapi::Request& req, httpapi::Response& res) {
    if (ServeInterface(assets, req, res)) return;
    next(req, res);
  };
}

}  // namespace kelpo::desktop
