// Request router: exact paths with ":name" segments, route groups with their
// own middleware, global middleware, a fallback for unmatched requests, the
// trailing-slash redirect and panic recovery.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "backend/internal/httpapi/http.h"

namespace kelpo::httpapi {

class Router;

// Routes registered through a group run the group's middleware after the
// router's global middleware.
class RouteGroup {
 public:
  RouteGroup(Router* router, std::string prefix, std::vector<Middleware> middleware)
      : router_(router), prefix_(std::move(prefix)), middleware_(std::move(middleware)) {}
  void Handle(const std::string& method, const std::string& relative_path, Handler handler);

 private:
  Router* router_;
  std::string prefix_;
  std::vector<Middleware> middleware_;
};

class Router {
 public:
  // Middleware for every request, matched or not, outermost first.
  void Use(Middleware mw) { global_.push_back(std::move(mw)); }
  void Handle(const std::string& method, const std::string& path, Handler handler,
              std::vector<Middleware> route_middleware = {});
  RouteGroup Group(std::string prefix, std::vector<Middleware> middleware) {
    return RouteGroup(this, std::move(prefix), std::move(middleware));
  }
  // Handler for requests that match no route (after the global middleware).
  void NoRoute(Handler handler) { no_route_ = std::move(handler); }

  // Serves one request. Safe for concurrent use once routes are registered.
  void Serve(Request& req, Response& res) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // ":name" marks a parameter
    Handler handler;                    // already wrapped in the route's middleware
  };
  const Route* Match(const std::string& method, const std::string& path,
                     std::map<std::string, std::string>* params) const;
  void Dispatch(Request& req, Response& res) const;

  std::vector<Middleware> global_;
  std::vector<Route> routes_;
  Handler no_route_;
};

// Runs `handler` inside `middleware`, outermost first.
Handler Chain(const std::vector<Middleware>& middleware, Handler handler);

}  // namespace kelpo::httpapi
