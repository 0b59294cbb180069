/*
 * Turns a posted JSON body into a chat message and passes it to the hub. The method, the JSON and
 * the required fields are checked in that order, and the first check that fails writes an error
 * and ends the request before the hub is touched.
 */
#include "chat/send_api.hpp"

#include <array>

#include "base/json_reader.hpp"
#include "base/timestamp.hpp"

namespace palaverly::chat {
namespace {

struct SendRequest {
  std::string from, to, room, text;
};

std::optional<SendRequest> decodeSendRequest(std::string_view body) {
  auto document = base::JsonDocument::parse(body, base::JsonExtent::firstValue);
  if (!document) return std::nullopt;
  SendRequest request;
  // The fields point into request, so decoding fills it in place.
  const std::array<base::JsonTextField, 4> fields{
      {{"from", &request.from}, {"to", &request.to}, {"room", &request.room}, {"text", &request.text}}};
  if (!base::decodeTextFields(document->root(), fields)) return std::nullopt;
  return request;
}

// An addressed message without a room goes to the sender's room with that agent.
std::string roomOf(const SendRequest& request) {
  // A named room wins even when there is a recipient; without one, from "ann" to "bot" gives
  // "dm:ann-bot", sender first.
  if (!request.room.empty()) return request.room;
  if (!request.to.empty()) return "dm:" + request.from + "-" + request.to;
  return "group";
}

}  // namespace

boost::asio::awaitable<void> handleAPI(Hub& hub, net::HttpExchange& exchange) {
  const net::HttpRequest& request = exchange.request();
  net::HttpResponse& response = exchange.response();
  if (request.method != "POST") {
    net::writeError(response, 405, "POST only");
    co_return;
  }
  auto send = decodeSendRequest(request.body);
  if (!send) {
    net::writeError(response, 400, "bad json");
    co_return;
  }
  if (send->from.empty() || send->text.empty()) {
    net::writeError(response, 400, "from and text required");
    co_return;
  }

  Message message;
  message.timestamp = base::timestampNow();
  message.user = send->from;
  message.text = send->text;
  message.to = send->to;
  message.room = roomOf(*send);
  hub.logMessage(message);
  hub.broadcast(message);
  // An addressed message is handed over twice: to the broadcast above, and here to the agent
  // named.
  if (!message.to.empty()) hub.sendToAgent(message, message.to, 0, true);
  net::writeJson(response, R"({"status":"ok"})");
}

}  // namespace palaverly::chat
