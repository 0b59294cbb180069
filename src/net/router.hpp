#pragma once
// The request router: patterns that match one path exactly or, ending in "/", every path
// below them; the longer pattern wins; unclean paths are redirected to their clean form.
//
// A route declares the methods it answers, and the router answers the others with 405; a
// handler hands its failure back as a base::Error, and the router answers it in the error form
// with the status of its kind. So a route's statuses are the kinds of its errors, decided here
// and nowhere else.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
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
  // Told of each body refused for its size, before any handler could see it.
  void (*onTooLarge)() = nullptr;
};

// Answers counted by status, without a lock: requests are counted on every thread.
class StatusCounts {
 public:
  void count(unsigned status) {
    if (status >= kFirst && status < kFirst + kSpan) counts_[status - kFirst].fetch_add(1, std::memory_order_relaxed);
  }
  // Calls `seen(status, count)` for each status answered at least once, in status order.
  template <typename Seen>
  void forEach(Seen&& seen) const {
    for (unsigned i = 0; i < kSpan; ++i) {
      if (auto n = counts_[i].load(std::memory_order_relaxed)) seen(kFirst + i, n);
    }
  }

 private:
  static constexpr unsigned kFirst = 100;
  static constexpr unsigned kSpan = 500;
  std::array<std::atomic<std::uint64_t>, kSpan> counts_{};
};

// A route's handler: it fills in the response, or hands back the error to be answered.
using RouteAnswer = boost::asio::awaitable<base::Result<void>>;
using RouteHandler = std::function<RouteAnswer(HttpExchange&)>;

// What a route is: its pattern, the methods it answers, its handler and what runs before it.
struct RouteDeclaration {
  std::string pattern;
  // The methods answered, as sent (letter case counts; "HEAD" is listed beside "GET" where it
  // is meant). Every other is answered 405, "GET only" (the methods but HEAD, and "only"),
  // with Allow naming them. Empty: the handler answers every method.
  std::vector<std::string> methods;
  RouteHandler handler;
  // Runs first, before the method is looked at (the door of a deployment with a key, so that a
  // stranger learns nothing of a route's methods); its error is the answer. Null: none.
  RouteHandler gate = {};
  RouteOptions options = {};
};

struct Route {
  std::string pattern;
  // What the connection runs; for a declared route, the router's own: gate, methods, handler,
  // and the error form of whichever failed.
  HttpHandler handler;
  RouteOptions options;
  std::unique_ptr<StatusCounts> answered = std::make_unique<StatusCounts>();
};

class Router {
 public:
  void handle(RouteDeclaration route);
  // A route that answers every method and writes every answer itself.
  void handle(std::string pattern, HttpHandler handler, RouteOptions options = {});

  // The outcome for a request head: a redirect to send instead of any handler, or the route
  // that takes the request (null only when no pattern matches at all).
  struct Match {
    std::optional<HttpResponse> redirect;
    const Route* route = nullptr;
  };
  Match match(const HttpRequest& request) const;

  // Counts an answer sent for `route` (null: a request no route took, such as a redirect or
  // a head that could not be read).
  void countAnswer(const Route* route, unsigned status) const {
    (route ? *route->answered : unrouted_).count(status);
  }
  // Calls `seen(pattern, status, count)` for every answer counted; "none" for those no route took.
  template <typename Seen>
  void forEachAnswer(Seen&& seen) const {
    for (const Route& route : routes_) {
      route.answered->forEach([&](unsigned status, std::uint64_t n) { seen(std::string_view(route.pattern), status, n); });
    }
    unrouted_.forEach([&](unsigned status, std::uint64_t n) { seen(std::string_view("none"), status, n); });
  }

 private:
  const Route* find(std::string_view path) const;
  std::vector<Route> routes_;
  mutable StatusCounts unrouted_;
};

// The status an error of that kind is answered with.
unsigned statusOf(base::ErrorKind kind);
// The error form (writeError) of `error`: the status of its kind, its text. Headers set before
// (Retry-After, WWW-Authenticate) stay.
void writeError(HttpResponse& response, const base::Error& error);

// Answers with a 301 to `location` the way the router's own redirects do (a small HTML body
// for GET).
HttpResponse redirectResponse(const HttpRequest& request, std::string location);

}  // namespace palaverly::net
