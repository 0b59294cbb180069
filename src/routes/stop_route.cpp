/*
 * Stops the running agent conversations and answers with how many there were. The body is optional
 * and only names who asked; a malformed one is refused before anything is stopped.
 */
#include <array>

#include "base/json_reader.hpp"
#include "base/unicode.hpp"
#include "routes/handlers.hpp"

namespace palaverly::routes {
namespace {

// Who asks for the stop: the body's "by", empty when the body or the name is left out.
base::Result<std::string> stopperFromRequest(std::string_view body) {
  // Blank text is not valid JSON, so without this return a bare POST would be refused as bad json.
  if (base::trimSpace(body).empty()) return std::string();
  auto document = base::JsonDocument::parse(body, base::JsonExtent::firstValue);
  if (!document) return base::failure("bad json");
  std::string by;
  const std::array<base::JsonTextField, 1> fields{{{"by", &by}}};
  if (!base::decodeTextFields(document->root(), fields)) return base::failure("bad json");
  return by;
}

}  // namespace

boost::asio::awaitable<void> handleStop(agents::Dispatcher& dispatcher, net::HttpExchange& exchange) {
  const net::HttpRequest& request = exchange.request();
  net::HttpResponse& response = exchange.response();
  if (request.method != "POST") {
    net::writeError(response, 405, "POST only");
    co_return;
  }
  auto by = stopperFromRequest(request.body);
  if (!by) {
    net::writeError(response, 400, by.error().message);
    co_return;
  }
  const std::size_t stopped = co_await dispatcher.stopAll(std::move(*by));
  // A number needs no escaping, so the text is simply joined: two stopped give
  // {"status":"ok","stopped":2}.
  net::writeJson(response, R"({"status":"ok","stopped":)" + std::to_string(stopped) + "}");
}

}  // namespace palaverly::routes
