/*
 * Runs a page's WebSocket session: accept, join the hub, send history, then turn incoming frames
 * into messages for the hub until reading ends. The user name is fixed from the query when the
 * session opens, so what a frame says about its sender is not read.
 */
#include "chat/ws_session.hpp"

#include <array>

#include "base/json_reader.hpp"
#include "base/process_log.hpp"
#include "base/timestamp.hpp"
#include "net/websocket_connection.hpp"

namespace palaverly::chat {

std::optional<Message> messageFromClientFrame(std::string_view frame, const std::string& user) {
  auto document = base::JsonDocument::parse(frame, base::JsonExtent::wholeText);
  if (!document) return std::nullopt;
  std::string text, to, room, imageUrl;
  const std::array<base::JsonTextField, 4> fields{{
      {"text", &text}, {"to", &to}, {"room", &room}, {"image_url", &imageUrl}}};
  if (!base::decodeTextFields(document->root(), fields)) return std::nullopt;
  // An image alone is enough: text may be empty if image_url is not.
  if (text.empty() && imageUrl.empty()) return std::nullopt;

  Message message;
  message.timestamp = base::timestampNow();
  message.user = user;
  message.text = std::move(text);
  message.to = std::move(to);
  message.room = room.empty() ? "group" : std::move(room);
  message.imageUrl = std::move(imageUrl);
  return message;
}

boost::asio::awaitable<void> handleWS(Hub& hub, net::HttpExchange& exchange) {
  auto accepted = co_await exchange.acceptWebSocket();
  // Nothing needs undoing on this path, as the hub is joined only further down.
  if (!accepted.connection) {
    base::logLine("upgrade: " + accepted.failure);
    co_return;
  }
  auto connection = std::move(accepted.connection);
  std::string user = exchange.request().queryValue("user").value_or("");
  if (user.empty()) user = "anon";

  hub.join(connection, user);
  hub.sendHistory(*connection);
  for (;;) {
    auto frame = co_await connection->read();
    if (!frame) break;
    auto message = messageFromClientFrame(*frame, user);
    // A frame that makes no message is skipped and the session goes on; a read that yields no
    // frame ends the loop.
    if (!message) continue;
    hub.logMessage(*message);
    hub.broadcast(*message);
    hub.routeToAgents(*message);
  }
  // Out of the hub first, so that no broadcast starts on a connection being closed.
  hub.leave(*connection);
  connection->close();
}

}  // namespace palaverly::chat
