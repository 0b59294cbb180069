#pragma once
// The request router: patterns that match one path exactly or, ending in "/", every path
// below them; the longer pattern wins; unclean paths are redirected to their clean form.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_exchange.hpp"
#include "net/url_codec.hpp"  // cleanPath, the form of the router's redirects

namespace palaverly::net {

// Request bodies are read through this limit unless a route sets its own.
inline constexpr std::size_t kDefaultBodyLimit = 4 * 1024 * 1024;

struct RouteOptions {
  std::size_t bodyLimit = kDefaultBodyLimit;
  // The answer, in the error form, to a body past the limit; the connection closes after it.
  unsigned tooLargeStatus = 413;
  std::string tooLargeText = "request body too large";
};

struct Route {
  std::string pattern;
  HttpHandler handler;
  RouteOptions options;
};

class Router {
 public:
  void handle(std::string pattern, HttpHandler handler, RouteOptions options = {});

  // The outcome for a request head: a redirect to send instead of any handler, or the route
  // that takes the request (null only when no pattern matches at all).
  struct Match {
    std::optional<HttpResponse> redirect;
    const Route* route = nullptr;
  };
  Match match(const HttpRequest& request) const;

 private:
  const Route* find(std::string_view path) const;
  std::vector<Route> routes_;
};

// Answers with a 301 to `location` the way the router's own redirects do (a small HTML body
// for GET).
HttpResponse redirectResponse(const HttpRequest& request, std::string location);

}  // namespace palaverly::net
