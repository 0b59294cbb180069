#pragma once
// The request router: patterns that match one path exactly or, ending in "/", every path
// below them; the longer pattern wins; unclean paths are redirected to their clean form.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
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

struct Route {
  std::string pattern;
  HttpHandler handler;
  RouteOptions options;
  std::unique_ptr<StatusCounts> answered = std::make_unique<StatusCounts>();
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

// Answers with a 301 to `location` the way the router's own redirects do (a small HTML body
// for GET).
HttpResponse redirectResponse(const HttpRequest& request, std::string location);

}  // namespace palaverly::net
