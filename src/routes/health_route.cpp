#include "routes/handlers.hpp"

namespace palaverly::routes {

net::RouteAnswer handleHealth(chat::Hub& hub, net::HttpExchange& exchange) {
  net::HttpResponse& response = exchange.response();
  // Plain text either way, so that a probe can show the reason as it stands.
  response.headers.set("Cache-Control", "no-store");
  auto health = hub.health();
  if (!health) co_return health;
  net::writeError(response, 200, "ok");
  co_return health;
}

}  // namespace palaverly::routes
