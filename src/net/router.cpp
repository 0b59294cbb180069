#include "net/router.hpp"

#include <utility>

#include "base/html_escape.hpp"
#include "net/url_codec.hpp"

namespace palaverly::net {
namespace {

bool isSubtreePattern(std::string_view pattern) { return pattern.ends_with('/'); }

std::string withQuery(std::string location, std::string_view rawQuery) {
  if (!rawQuery.empty()) {
    location += '?';
    location += rawQuery;
  }
  return location;
}

}  // namespace

void Router::handle(std::string pattern, HttpHandler handler, RouteOptions options) {
  routes_.push_back(Route{std::move(pattern), std::move(handler), options});
}

const Route* Router::find(std::string_view path) const {
  for (const Route& route : routes_) {
    if (route.pattern == path) return &route;
  }
  const Route* longest = nullptr;
  for (const Route& route : routes_) {
    if (!isSubtreePattern(route.pattern) || !path.starts_with(route.pattern)) continue;
    if (!longest || route.pattern.size() > longest->pattern.size()) longest = &route;
  }
  return longest;
}

Router::Match Router::match(const HttpRequest& request) const {
  std::string path = cleanPath(request.path);
  auto registered = [this](std::string_view candidate) {
    for (const Route& route : routes_) {
      if (route.pattern == candidate) return true;
    }
    return false;
  };
  // "/uploads" names the subtree "/uploads/" when nothing claims it exactly.
  if (!path.ends_with('/') && !registered(path) && registered(path + "/")) {
    return Match{redirectResponse(request, withQuery(escapePath(path + "/"), request.rawQuery)), nullptr};
  }
  if (path != request.path) {
    return Match{redirectResponse(request, withQuery(escapePath(path), request.rawQuery)), nullptr};
  }
  return Match{std::nullopt, find(path)};
}

HttpResponse redirectResponse(const HttpRequest& request, std::string location) {
  HttpResponse response;
  response.status = 301;
  response.headers.set("Location", escapeNonAscii(location));
  if (request.method == "GET" || request.method == "HEAD") {
    response.headers.set("Content-Type", "text/html; charset=utf-8");
  }
  // Old clients that ignore Location still get a link; never for HEAD or requests with bodies.
  if (request.method == "GET") {
    response.body = "<a href=\"" + base::escapeHtml(location) + "\">Moved Permanently</a>.\n\n";
  }
  return response;
}

}  // namespace palaverly::net
