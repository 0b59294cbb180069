#include "routes/handlers.hpp"

namespace palaverly::routes {

boost::asio::awaitable<void> handleHealth(chat::Hub& hub, net::HttpExchange& exchange) {
  const net::HttpRequest& request = exchange.request();
  net::HttpResponse& response = exchange.response();
  if (request.method != "GET" && request.method != "HEAD") {
    net::writeError(response, 405, "GET only");
    co_return;
  }
  // Plain text either way, so that a probe can show the reason as it stands.
  auto health = hub.health();
  net::writeError(response, health ? 200 : 503, health ? std::string_view("ok") : health.error().message);
  response.headers.set("Cache-Control", "no-store");
}

}  // namespace palaverly::routes
