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
  if (!document) return base::failure(base::ErrorKind::badRequest, "bad json");
  const std::array<base::JsonTextField, 2> fields{{{"by", &stop.by}, {"room", &stop.room}}};
  if (!base::decodeTextFields(document->root(), fields)) {
    return base::failure(base::ErrorKind::badRequest, "bad json");
  }
  return stop;
}

}  // namespace

net::RouteAnswer handleStop(agents::Dispatcher& dispatcher, net::HttpExchange& exchange) {
  const net::HttpRequest& request = exchange.request();
  auto stop = stopFromRequest(request.body);
  if (!stop) co_return std::move(stop).error();
  // A person's stop is theirs: the notice names them, whatever the body says.
  if (!request.person.empty()) stop->by = request.person;
  std::optional<std::string> room;
  if (!stop->room.empty()) {
    if (auto problem = chat::roomNameProblem(stop->room)) {
      co_return base::failure(base::ErrorKind::badRequest, std::move(*problem));
    }
    // Without a users file the name is the page's claim, as everywhere in an open room.
    if (!request.sharedKey && !dispatcher.mayStop(stop->room, stop->by)) {
      co_return base::failure(base::ErrorKind::forbidden,
                              "the agents of another person's direct room are theirs to stop");
    }
    room = std::move(stop->room);
  } else if (!request.person.empty()) {
    co_return base::failure(base::ErrorKind::forbidden,
                            "name the room to stop: every room's agents are stopped only with the access key");
  }
  const std::size_t stopped = co_await dispatcher.stop(std::move(stop->by), std::move(room));
  net::writeJson(exchange.response(), R"({"status":"ok","stopped":)" + std::to_string(stopped) + "}");
  co_return base::Result<void>();
}

}  // namespace palaverly::routes
