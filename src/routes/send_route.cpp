/*
 * Posts a script's message to the room: the body is decoded first, and a bad one is answered with
 * 400 before the hub sees anything.
 */
#include "chat/incoming.hpp"
#include "routes/handlers.hpp"

namespace palaverly::routes {

boost::asio::awaitable<void> handleSend(chat::Hub& hub, net::HttpExchange& exchange) {
  const net::HttpRequest& request = exchange.request();
  net::HttpResponse& response = exchange.response();
  if (request.method != "POST") {
    net::writeError(response, 405, "POST only");
    co_return;
  }
  auto message = chat::messageFromSendRequest(request.body);
  if (!message) {
    net::writeError(response, 400, message.error().message);
    co_return;
  }
  // The handoff marks the message as a script's, where the chat socket uses fromPage.
  hub.post(*message, chat::Handoff::fromScript());
  net::writeJson(response, R"({"status":"ok"})");
}

}  // namespace palaverly::routes
