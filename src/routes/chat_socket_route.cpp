#include "base/process_log.hpp"
#include "chat/incoming.hpp"
#include "chat/typing.hpp"
#include "net/websocket_connection.hpp"
#include "routes/handlers.hpp"
#include "routes/user_names.hpp"

namespace palaverly::routes {
namespace {

// A page in the room: all that a joined page keeps besides its connection, which owns this
// while it reads and destroys it, leaving the room, before it closes.
class ChatSession final : public net::WebSocketConnection::Session {
 public:
  ChatSession(chat::Hub& hub, chat::Hub::Membership membership, std::string user,
              std::chrono::milliseconds typingInterval = chat::kTypingInterval)
      : hub_(hub), membership_(std::move(membership)), user_(std::move(user)), typing_(typingInterval) {}

  void onMessage(std::string frame) override {
    auto incoming = chat::readClientFrame(frame, user_);
    if (auto* message = std::get_if<chat::Message>(&incoming)) {
      hub_.post(*message, chat::Handoff::fromPage());
    } else if (auto* typing = std::get_if<chat::TypingSignal>(&incoming)) {
      relayTyping(std::move(typing->room));
    }
  }

 private:
  void relayTyping(std::string room) {
    // Told in another person's direct room, it would show there someone who cannot read it.
    if (!hub_.mayRead(room, user_)) return;
    if (!typing_.admit(chat::TypingThrottle::Clock::now())) return;
    hub_.broadcastToOthers(chat::typingNotice(user_, std::move(room)));
  }

  chat::Hub& hub_;
  chat::Hub::Membership membership_;
  std::string user_;
  chat::TypingThrottle typing_;
};

}  // namespace

net::RouteAnswer handleChatSocket(chat::Hub& hub, const agents::AgentRegistry& agents, const services::People& people,
                                  net::HttpExchange& exchange) {
  // Taken before the upgrade, which lets the request go; a name refused is refused before it.
  auto named = pageUserName(agents, people, exchange.request());
  if (!named) co_return std::move(named).error();
  std::string user = std::move(*named);
  auto accepted = co_await exchange.acceptWebSocket();
  if (!accepted) {
    // Answered in the error form by the handshake itself.
    base::logLine("upgrade: " + accepted.error().message);
    co_return base::Result<void>();
  }
  const auto& connection = *accepted;
  // From here the session is driven by the connection's reads, and the coroutines that served
  // the HTTP request end with this one: an open page holds none of their frames.
  try {
    auto membership = hub.join(connection, user);
    connection->startReading(std::make_unique<ChatSession>(hub, std::move(membership), std::move(user)));
  } catch (...) {
    connection->close();
    throw;
  }
  co_return base::Result<void>();
}

}  // namespace palaverly::routes
