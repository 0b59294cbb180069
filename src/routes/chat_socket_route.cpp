#include "base/process_log.hpp"
#include "chat/incoming.hpp"
#include "net/websocket_connection.hpp"
#include "routes/handlers.hpp"

namespace palaverly::routes {
namespace {

// Closes the connection on every way out of the session, after it has left the room.
class ClosesOnExit {
 public:
  explicit ClosesOnExit(net::WebSocketConnection& connection) : connection_(connection) {}
  ClosesOnExit(const ClosesOnExit&) = delete;
  ClosesOnExit& operator=(const ClosesOnExit&) = delete;
  ~ClosesOnExit() { connection_.close(); }

 private:
  net::WebSocketConnection& connection_;
};

}  // namespace

boost::asio::awaitable<void> handleChatSocket(chat::Hub& hub, net::HttpExchange& exchange) {
  // Taken before the upgrade, which lets the request go.
  std::string user = exchange.request().queryValue("user").value_or("");
  if (user.empty()) user = "anon";
  auto accepted = co_await exchange.acceptWebSocket();
  if (!accepted.connection) {
    base::logLine("upgrade: " + accepted.failure);
    co_return;
  }
  auto connection = std::move(accepted.connection);

  // Declared in this order, the page leaves the room before its connection closes, so that no
  // broadcast starts on a connection being closed.
  const ClosesOnExit closer(*connection);
  const auto membership = hub.join(connection, user);
  for (;;) {
    auto frame = co_await connection->read();
    if (!frame) break;
    auto message = chat::messageFromClientFrame(*frame, user);
    if (!message) continue;
    hub.post(*message, chat::Handoff::fromPage());
  }
}

}  // namespace palaverly::routes
