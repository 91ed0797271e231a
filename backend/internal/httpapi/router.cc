/*
 * Matches requests to handlers by method and path segments. Registration splits the path and wraps
 * the handler in its route middleware once; Serve then runs the global middleware around Dispatch,
 * which tries an exact match, a redirect to the path with or without its trailing slash, and
 * finally the no-route handler.
 */
#include "backend/internal/httpapi/router.h"

#include "backend/internal/core/text.h"

namespace kelpo::httpapi {
namespace {

std::vector<std::string> Segments(const std::string& path) {
  // The final "" matters: it makes "/a/" one segment longer than "/a", so the two do not match
  // each other.
  std::vector<std::string> parts = core::Split(path, '/');
  // "/a/b" splits into "", "a", "b"; a trailing slash leaves a final "".
  if (!parts.empty() && parts.front().empty()) parts.erase(parts.begin());
  return parts;
}

}  // namespace

Handler Chain(const std::vector<Middleware>& middleware, Handler handler) {
  // Wrapping from the last to the first leaves the first middleware outermost, so it runs first;
  // one that does not call next ends the request there.
  for (auto it = middleware.rbegin(); it != middleware.rend(); ++it) {
    handler = [mw = *it, next = std::move(handler)](Request& req, Response& res) { mw(req, res, next); };
  }
  return handler;
}

void RouteGroup::Handle(const std::string& method, const std::string& relative_path, Handler handler) {
  router_->Handle(method, prefix_ + relative_path, std::move(handler), middleware_);
}

void Router::Handle(const std::string& method, const std::string& path, Handler handler,
                    std::vector<Middleware> route_middleware) {
  routes_.push_back(Route{method, Segments(path), Chain(route_middleware, std::move(handler))});
}

const Router::Route* Router::Match(const std::string& method, const std::string& path,
                                   std::map<std::string, std::string>* params) const {
  const std::vector<std::string> segs = Segments(path);
  const Route* best = nullptr;
  // Starting at -1 lets a route made only of parameters, with a count of 0, be chosen.
  int best_static = -1;
  std::map<std::string, std::string> best_params;
  for (const Route& r : routes_) {
    if (r.method != method || r.segments.size() != segs.size()) continue;
    std::map<std::string, std::string> p;
    int statics = 0;
    bool ok = true;
    for (size_t i = 0; i < segs.size() && ok; ++i) {
      const std::string& want = r.segments[i];
      if (!want.empty() && want[0] == ':') {
        // A parameter needs a non-empty value, so "/users/" does not match "/users/:id".
        if (segs[i].empty()) ok = false;
        else p[want.substr(1)] = segs[i];
      } else if (want == segs[i]) {
        ++statics;
      } else {
        ok = false;
      }
    }
    // Static segments win over parameters, as in a radix-tree router.
    if (ok && statics > best_static) {
      best = &r;
      best_static = statics;
      best_params = std::move(p);
    }
  }
  if (best) *params = std::move(best_params);
  return best;
}

void Router::Dispatch(Request& req, Response& res) const {
  std::map<std::string, std::string> params;
  if (const Route* r = Match(req.method, req.path, &params)) {
    req.params = std::move(params);
    r->handler(req, res);
    return;
  }
  // A registered path that differs only by a trailing slash is redirected to.
  if (req.path != "/") {
    std::string alt = core::EndsWith(req.path, "/") ? req.path.substr(0, req.path.size() - 1) : req.path + "/";
    std::map<std::string, std::string> ignored;
    if (Match(req.method, alt, &ignored)) {
      std::string location = alt + (req.raw_query.empty() ? "" : "?" + req.raw_query);
      // 307 makes the client repeat the same method and body, which a 301 does not guarantee for a
      // POST.
      res.status = req.method == "GET" ? 301 : 307;
      SetHeader(res.headers, "Location", location);
      if (req.method == "GET") {
        SetHeader(res.headers, "Content-Type", "text/html; charset=utf-8");
        res.body = "<a href=\"" + location + "\">" + std::string(StatusText(res.status)) + "</a>.\n\n";
      }
      return;
    }
  }
  if (no_route_) no_route_(req, res);
  else WriteNotFound(res);
}

void Router::Serve(Request& req, Response& res) const {
  // Because the global middleware surrounds Dispatch, it also sees redirects and unmatched paths.
  Chain(global_, [this](Request& q, Response& s) { Dispatch(q, s); })(req, res);
}

}  // namespace kelpo::httpapi
