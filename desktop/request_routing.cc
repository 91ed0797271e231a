/*
 * Two wrappers around a handler decide who answers a request. AssetServer tries the embedded files
 * first and passes the unchanged request on when none fits; DesktopHandler turns away GETs outside
 * the core paths. Behind AssetServer, ServeInterface picks the file and ServeAsset fills the
 * response, returning false before touching it when the file is absent.
 */
#include "desktop/request_routing.h"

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
  httpapi::SetHeader(res.headers, "Cache-Control", std::string(httpapi::InterfaceCacheControl(path)));
  // Content-Length above is already the full file's, so HEAD gets a GET's headers without the
  // copy.
  if (req.method == "HEAD") {
    res.omit_body = true;
  } else {
    res.body = std::string(*data);
  }
  return true;
}

bool IsGetOrHead(const std::string& m) { return m == "GET" || m == "HEAD"; }

// An embedded file, or index.html for a GET of an interface route.
bool ServeInterface(const AssetSet& assets, const httpapi::Request& req, httpapi::Response& res) {
  if (!IsGetOrHead(req.method)) return false;
  if (ServeAsset(assets, req, res, req.path)) return true;
  return req.method == "GET" && httpapi::IsInterfaceRoute(req.path) && ServeAsset(assets, req, res, "/index.html");
}

}  // namespace

httpapi::Handler DesktopHandler(httpapi::Handler core) {
  return [core = std::move(core)](httpapi::Request& req, httpapi::Response& res) {
    std::string_view raw_path = req.target;
    // Without a '?' find gives npos and the whole target stays; "/a?b=1" becomes "/a".
    raw_path = raw_path.substr(0, raw_path.find('?'));
    if (req.method == "GET" && !httpapi::IsCorePath(raw_path)) return httpapi::WriteNotFound(res);
    core(req, res);
  };
}

httpapi::Handler AssetServer(const AssetSet& assets, httpapi::Handler next) {
  // `assets` is captured by reference and must outlive the returned handler.
  return [&assets, next = std::move(next)](httpapi::Request& req, httpapi::Response& res) {
    if (ServeInterface(assets, req, res)) return;
    next(req, res);
  };
}

}  // namespace kelpo::desktop
