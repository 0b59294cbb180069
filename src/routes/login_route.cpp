/*
 * Trades the access key for a session cookie, and clears that cookie on logout. Login reads the
 * key from a JSON body and uses the same limiter and wrong-key note as the guard, so failures here
 * and in the Authorization header count together for an address.
 */
#include <array>

#include "base/json_reader.hpp"
#include "routes/access.hpp"
#include "routes/handlers.hpp"

namespace palaverly::routes {

boost::asio::awaitable<void> handleLogin(Access& access, net::HttpExchange& exchange) {
  const net::HttpRequest& request = exchange.request();
  net::HttpResponse& response = exchange.response();
  if (request.method != "POST") {
    net::writeError(response, 405, "POST only");
    co_return;
  }
  auto document = base::JsonDocument::parse(request.body, base::JsonExtent::firstValue);
  std::string key;
  const std::array<base::JsonTextField, 1> fields{{{"key", &key}}};
  if (!document || !base::decodeTextFields(document->root(), fields)) {
    net::writeError(response, 400, "bad json");
    co_return;
  }
  // Without a key there is nothing to log in to; the page goes on as it would.
  if (!access.key.required()) {
    net::writeJson(response, R"({"status":"ok"})");
    co_return;
  }
  // Placed after the parse, so a malformed body gets its 400 even from a limited address, and
  // before the comparison, so a limited address cannot go on guessing.
  if (refuseWhileLimited(access, request, response)) co_return;
  if (!access.key.matches(key)) {
    noteWrongKey(access, request, "");
    net::writeError(response, 401, "wrong access key");
    co_return;
  }
  // The cookie is set only once the key has matched; no-store keeps caches from holding an answer
  // that carries a session token.
  response.headers.set("Set-Cookie", sessionCookieHeader(access, request));
  response.headers.set("Cache-Control", "no-store");
  net::writeJson(response, R"({"status":"ok"})");
}

boost::asio::awaitable<void> handleLogout(net::HttpExchange& exchange) {
  const net::HttpRequest& request = exchange.request();
  net::HttpResponse& response = exchange.response();
  if (request.method != "POST") {
    net::writeError(response, 405, "POST only");
    co_return;
  }
  response.headers.set("Set-Cookie", clearedSessionCookieHeader(request));
  net::writeJson(response, R"({"status":"ok"})");
}

}  // namespace palaverly::routes
