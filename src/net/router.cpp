/*
 * Keeps routes in registration order and, for a request, yields either a 301 or the route that
 * takes the path. A declared route is wrapped in a plain handler whose coroutine runs the gate,
 * then the method check, then the route's handler, and turns the first error among them into the
 * answer. Matching works on the cleaned path, so a lookup happens only once the client has asked
 * for the clean form.
 */
#include "net/router.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "base/html_escape.hpp"
#include "net/url_codec.hpp"

namespace palaverly::net {
namespace {

bool isSubtreePattern(std::string_view pattern) { return pattern.ends_with('/'); }

// The query is appended as received, still escaped, and an empty one adds no "?".
std::string withQuery(std::string location, std::string_view rawQuery) {
  if (!rawQuery.empty()) {
    location += '?';
    location += rawQuery;
  }
  return location;
}

// What the router's own handler for a declared route holds, shared with each call's coroutine.
struct Declared {
  std::vector<std::string> methods;
  std::string allow;    // the Allow of a 405
  std::string refusal;  // the text of a 405
  RouteHandler handler;
  RouteHandler gate;
};

std::string joined(const std::vector<std::string>& methods, bool withHead) {
  std::string out;
  for (const std::string& method : methods) {
    if (!withHead && method == "HEAD") continue;
    if (!out.empty()) out += ", ";
    out += method;
  }
  return out;
}

// The pointer is taken by value so that the coroutine's frame keeps the route's data alive across
// each co_await. The exchange is only referenced and must outlive the coroutine.
boost::asio::awaitable<void> dispatch(std::shared_ptr<const Declared> route, HttpExchange& exchange) {
  base::Result<void> outcome;
  if (route->gate) outcome = co_await route->gate(exchange);
  // A gate's error skips the method check as well as the handler, so Allow is set only for
  // requests the gate let through.
  if (outcome) {
    const std::string& method = exchange.request().method;
    if (route->methods.empty() || std::ranges::find(route->methods, method) != route->methods.end()) {
      outcome = co_await route->handler(exchange);
    } else {
      exchange.response().headers.set("Allow", route->allow);
      outcome = base::failure(base::ErrorKind::methodNotAllowed, route->refusal);
    }
  }
  if (!outcome) writeError(exchange.response(), outcome.error());
}

}  // namespace

void Router::handle(RouteDeclaration route) {
  auto declared = std::make_shared<Declared>();
  // Both texts must be built before the methods are moved away below. For GET and HEAD, Allow
  // becomes "GET, HEAD" and the refusal "GET only".
  declared->allow = joined(route.methods, true);
  declared->refusal = joined(route.methods, false) + " only";
  declared->methods = std::move(route.methods);
  declared->handler = std::move(route.handler);
  declared->gate = std::move(route.gate);
  handle(std::move(route.pattern),
         [declared = std::shared_ptr<const Declared>(std::move(declared))](HttpExchange& exchange) {
           return dispatch(declared, exchange);
         },
         std::move(route.options));
}

void Router::handle(std::string pattern, HttpHandler handler, RouteOptions options) {
  // Matches point into this vector. Adding a route may reallocate it, which leaves pointers from
  // earlier matches dangling.
  routes_.push_back(Route{std::move(pattern), std::move(handler), options});
}

// An exact pattern wins over any subtree, and of two equal patterns the first registered wins.
// Otherwise the longest prefix decides: with "/a/" and "/a/b/", the path "/a/b/c" goes to "/a/b/".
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
    // The path is already cleaned here, so "/x/../uploads" reaches "/uploads/" in one redirect
    // instead of two.
    return Match{redirectResponse(request, withQuery(escapePath(path + "/"), request.rawQuery)), nullptr};
  }
  // This comes before the lookup, so an unclean path is redirected even when no pattern takes its
  // clean form.
  if (path != request.path) {
    return Match{redirectResponse(request, withQuery(escapePath(path), request.rawQuery)), nullptr};
  }
  return Match{std::nullopt, find(path)};
}

unsigned statusOf(base::ErrorKind kind) {
  using enum base::ErrorKind;
  switch (kind) {
    case internal: return 500;
    case badRequest: return 400;
    case unauthorized: return 401;
    case forbidden: return 403;
    case notFound: return 404;
    case methodNotAllowed: return 405;
    case tooLarge: return 413;
    case misdirected: return 421;
    case tooManyRequests: return 429;
    case unavailable: return 503;
    case insufficientStorage: return 507;
  }
  return 500;
}

void writeError(HttpResponse& response, const base::Error& error) {
  writeError(response, statusOf(error.kind), error.message);
}

HttpResponse redirectResponse(const HttpRequest& request, std::string location) {
  HttpResponse response;
  response.status = 301;
  // Only bytes outside ASCII are escaped here. A "%" stays as it is, which avoids escaping twice
  // but means the caller must already have escaped the path.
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
