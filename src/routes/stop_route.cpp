#include <array>

#include "base/json_reader.hpp"
#include "base/unicode.hpp"
#include "chat/names.hpp"
#include "routes/handlers.hpp"

namespace palaverly::routes {
namespace {

struct StopRequest {
  std::string by;    // who asks, as the body names them; empty when left out
  std::string room;  // the room whose conversations end; empty: every room
};

base::Result<StopRequest> stopFromRequest(std::string_view body) {
  StopRequest stop;
  if (base::trimSpace(body).empty()) return stop;
  auto document = base::JsonDocument::parse(body, base::JsonExtent::firstValue);
  if (!document) return base::failure("bad json");
  const std::array<base::JsonTextField, 2> fields{{{"by", &stop.by}, {"room", &stop.room}}};
  if (!base::decodeTextFields(document->root(), fields)) return base::failure("bad json");
  return stop;
}

}  // namespace

boost::asio::awaitable<void> handleStop(agents::Dispatcher& dispatcher, net::HttpExchange& exchange) {
  const net::HttpRequest& request = exchange.request();
  net::HttpResponse& response = exchange.response();
  if (request.method != "POST") {
    net::writeError(response, 405, "POST only");
    co_return;
  }
  auto stop = stopFromRequest(request.body);
  if (!stop) {
    net::writeError(response, 400, stop.error().message);
    co_return;
  }
  // A person's stop is theirs: the notice names them, whatever the body says.
  if (!request.person.empty()) stop->by = request.person;
  std::optional<std::string> room;
  if (!stop->room.empty()) {
    if (auto problem = chat::roomNameProblem(stop->room)) {
      net::writeError(response, 400, *problem);
      co_return;
    }
    // Without a users file the name is the page's claim, as everywhere in an open room.
    if (!request.sharedKey && !dispatcher.mayStop(stop->room, stop->by)) {
      net::writeError(response, 403, "the agents of another person's direct room are theirs to stop");
      co_return;
    }
    room = std::move(stop->room);
  } else if (!request.person.empty()) {
    net::writeError(response, 403, "name the room to stop: every room's agents are stopped only with the access key");
    co_return;
  }
  const std::size_t stopped = co_await dispatcher.stop(std::move(stop->by), std::move(room));
  net::writeJson(response, R"({"status":"ok","stopped":)" + std::to_string(stopped) + "}");
}

}  // namespace palaverly::routes
